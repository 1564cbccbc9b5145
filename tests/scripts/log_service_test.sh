#!/usr/bin/env bash
# log_service_test.sh SOURCE_DIR: packaging/log-service, made as the
# installation makes it but with a directory of descriptions and programs
# of the test's own (stubs that say their arguments): an administrator's
# INSTANCE.conf goes to the logger as --describe, a link to nothing too,
# and without one the logger gets no --describe.
set -euo pipefail
src=$1
# shellcheck source=tests/scripts/harness.sh
. "$(dirname "$0")/harness.sh"

mkdir -p "$tmp/bin" "$tmp/etc" "$tmp/state"
sed -e "s|@PACKAGE_BINDIR@|$tmp/bin|" -e "s|@DESCRIPTION_DIR@|$tmp/etc|" "$src/packaging/log-service.in" \
  > "$tmp/log-service"
cat > "$tmp/bin/octalog" <<'STUB'
#!/bin/sh
echo "$0 $*"
STUB
chmod +x "$tmp/bin/octalog"
service() {  # service INSTANCE: what the logger was given, and the status
  local status=0
  STATE_DIRECTORY=$tmp/state KEEP_RUNS=5 sh "$tmp/log-service" "$1" > "$tmp/out" 2> "$tmp/err" || status=$?
  echo "$status"
}

status=$(service octalog-rig1)
expect "no description: status 0" test "$status" = 0
expect "no description: no --describe" \
  test "$(cat "$tmp/out")" = "$tmp/bin/octalog -C $tmp/state --keep-runs 5"
echo "rig = rig 1" > "$tmp/etc/octalog-rig1.conf"
status=$(service octalog-rig1)
expect "the instance's description: --describe it" \
  test "$(cat "$tmp/out")" = "$tmp/bin/octalog -C $tmp/state --keep-runs 5 --describe $tmp/etc/octalog-rig1.conf"
status=$(service octalog-rig2)
expect "another instance's description is not this one's" \
  test "$(cat "$tmp/out")" = "$tmp/bin/octalog -C $tmp/state --keep-runs 5"
ln -s "$tmp/etc/gone.conf" "$tmp/etc/octalog-rig3.conf"
status=$(service octalog-rig3)
expect "a link to nothing: --describe it, for the logger to say what is wrong" \
  test "$(cat "$tmp/out")" = "$tmp/bin/octalog -C $tmp/state --keep-runs 5 --describe $tmp/etc/octalog-rig3.conf"
status=$(service "octalog-../../x")
expect "an instance that is a path: status 2" test "$status" = 2
expect "an instance that is a path: it names no logger" grep -q "names no logger" "$tmp/err"
exit "$failed"
