# Sourced by the shell system tests: how they skip (ctest's SKIP_RETURN_CODE 77) and how they
# count a failed check without stopping at the first.
skip() {
  echo "SKIPPED: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
