#!/usr/bin/env bash
# run_sim_test.sh SOURCE_DIR: scripts/run-sim in a copy of the tree whose
# setup, build and programs are stubs that note each call: --help and a
# name of no program build nothing; a logger gets its options, its status
# is run-sim's, and run-sim then says where the programs are. And the
# files a run leaves in a clone are ignored by git.
set -euo pipefail
src=$1
# shellcheck source=tests/scripts/harness.sh
. "$(dirname "$0")/harness.sh"

mkdir -p "$tmp/scripts" "$tmp/build-sim/bin"
cp "$src/scripts/run-sim" "$tmp/scripts/"
for s in setup build; do
  printf '#!/usr/bin/env bash\necho "%s $*" >> "%s/calls"\n' "$s" "$tmp" > "$tmp/scripts/$s"
done
for p in chanscan unilog quadlog octalog; do
  printf '#!/usr/bin/env bash\necho "%s-sim $*" >> "%s/calls"\nexit 3\n' "$p" "$tmp" > "$tmp/build-sim/bin/$p-sim"
  chmod +x "$tmp/build-sim/bin/$p-sim"
done
run() {  # run ARGS...: run-sim's status, output in out and err, calls in calls
  rm -f "$tmp/calls" && touch "$tmp/calls"
  local status=0
  bash "$tmp/scripts/run-sim" "$@" > "$tmp/out" 2> "$tmp/err" || status=$?
  echo "$status"
}

for h in --help -h; do
  status=$(run "$h")
  expect "run-sim $h: status 0" test "$status" = 0
  expect "run-sim $h: the usage" grep -q '^usage: bash scripts/run-sim \[chanscan|unilog|quadlog|octalog' "$tmp/out"
  expect "run-sim $h: builds and runs nothing" test ! -s "$tmp/calls"
done
status=$(run --help-sim)
expect "run-sim --help-sim: status 2" test "$status" = 2
expect "run-sim --help-sim: says it is no program" grep -q "^run-sim: '--help-sim' is no program of the simulated board; usage: " "$tmp/err"
expect "run-sim --help-sim: builds and runs nothing" test ! -s "$tmp/calls"

status=$(run octalog -C rig --keep-runs 2)
expect "run-sim octalog: builds, then runs octalog-sim with its options" \
  test "$(grep -c . "$tmp/calls")" = 3 -a "$(tail -1 "$tmp/calls")" = "octalog-sim -C rig --keep-runs 2"
expect "run-sim octalog: the program's status" test "$status" = 3
expect "run-sim octalog: says where the programs are, and how to read test.dat back" \
  grep -qxF "  $tmp/build-sim/bin/testdat csv test.dat > run.csv" "$tmp/out"
status=$(run)
expect "run-sim: chanscan-sim unless named" test "$(tail -1 "$tmp/calls")" = "chanscan-sim "
expect "run-sim: says where the programs are" grep -qxF "run-sim: the programs are in $tmp/build-sim/bin/, not on PATH" "$tmp/out"

# What a run leaves in a clone: the log, its index, the kept runs.
if git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  for f in test.dat test.dat.times test-20270103T191205Z.dat test-20270103T191205Z-2.dat.times; do
    expect "git ignores $f" git -C "$src" check-ignore -q --no-index "$f"
  done
else
  echo "SKIP git ignores a run's files: $src is no git checkout"
fi
exit "$failed"
