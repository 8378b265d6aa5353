# Shared by the packaging tests: named checks that count passes and failures, and steps.
# Sourced, not run.

passed=0
failed=0

step() { printf '\n== %s\n' "$*"; }

# check NAME COMMAND...: runs the command and records whether it succeeded.
check() {
  local name=$1
  shift
  if "$@"; then
    printf 'ok    %s\n' "$name"
    passed=$((passed + 1))
  else
    printf 'FAIL  %s\n' "$name"
    failed=$((failed + 1))
  fi
}

# expect_eq NAME ACTUAL EXPECTED
expect_eq() {
  if [ "$2" = "$3" ]; then
    printf 'ok    %s\n' "$1"
    passed=$((passed + 1))
  else
    printf 'FAIL  %s\n      got:      %q\n      expected: %q\n' "$1" "$2" "$3"
    failed=$((failed + 1))
  fi
}

# Ends a test script: a summary line, and a failing status when any check failed.
finish() {
  printf '\n%s: %d passed, %d failed\n' "$1" "$passed" "$failed"
  [ "$failed" -eq 0 ]
}
