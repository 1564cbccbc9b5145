#!/usr/bin/env bash
# test_script_test.sh SOURCE_DIR: scripts/test in a copy of the tree whose
# scripts, ctest and shellcheck are stubs that note each call: the package
# test, which installs a package on the machine, runs in CI (CI=true) and
# when asked (PACKAGE_TEST=1), and nowhere else; everything else runs
# every time.
set -euo pipefail
src=$1
# shellcheck source=tests/scripts/harness.sh
. "$(dirname "$0")/harness.sh"

# shellcheck disable=SC2317  # called through expect
absent() { ! grep -qx "$1" "$2"; }

mkdir -p "$tmp/scripts" "$tmp/stubs" "$tmp/build" "$tmp/build-asan"
cp "$src/scripts/test" "$tmp/scripts/"
for s in setup build fuzz test-vm test-powercut test-broker test-package; do
  printf '#!/usr/bin/env bash\necho "%s" >> "%s/calls"\n' "$s" "$tmp" > "$tmp/scripts/$s"
done
for tool in ctest shellcheck; do
  printf '#!/bin/sh\necho "%s" >> "%s/calls"\n' "$tool" "$tmp" > "$tmp/stubs/$tool"
  chmod +x "$tmp/stubs/$tool"
done
touch "$tmp/build/fault_matrix.txt" "$tmp/build-asan/fault_matrix.txt"

cases=(
  # CI PACKAGE_TEST  package test run
  "- -  no"
  "true -  yes"
  "false -  no"
  "- 1  yes"
  "true 0  no"
  "- 0  no"
)
for c in "${cases[@]}"; do
  read -r ci asked run <<<"$c"
  env=(env -u CI -u PACKAGE_TEST)
  [ "$ci" = - ] || env+=("CI=$ci")
  [ "$asked" = - ] || env+=("PACKAGE_TEST=$asked")
  what="CI=$ci PACKAGE_TEST=$asked"
  rm -f "$tmp/calls"
  status=0
  "${env[@]}" PATH="$tmp/stubs:$PATH" bash "$tmp/scripts/test" > "$tmp/out" 2>&1 || status=$?
  expect "$what: scripts/test succeeds" test "$status" = 0
  for s in setup shellcheck build ctest fuzz test-vm test-powercut test-broker; do
    expect "$what: runs $s" grep -qx "$s" "$tmp/calls"
  done
  if [ "$run" = yes ]; then
    expect "$what: runs the package test" grep -qx test-package "$tmp/calls"
  else
    expect "$what: leaves the package test out" absent test-package "$tmp/calls"
    expect "$what: says how to run the package test" grep -q "PACKAGE_TEST=1 bash scripts/test runs it" "$tmp/out"
  fi
done
exit "$failed"
