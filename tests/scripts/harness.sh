# What the scripts' tests share, sourced by each: a temporary directory,
# removed on every way out, and expect, which names each check and notes a
# failure in $failed.
# shellcheck shell=bash disable=SC2034 # failed is read by the test that sources this
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
expect() {  # expect WHAT TEST...: the test, named
  local what=$1
  shift
  if "$@"; then echo "PASS $what"; else echo "FAIL $what"; failed=1; fi
}
