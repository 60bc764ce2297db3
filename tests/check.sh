# Shared by the shell tests: source it, run `check` per case, end with
# `check_summary NAME`, which prints the tally and fails when a check failed.

passed=0
failed=0

# check DESCRIPTION COMMAND...: runs the command, counts and reports the
# result; the command's output is shown only when it fails.
check() {
  local description=$1 output
  shift
  if output=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok   $description"
  else
    failed=$((failed + 1))
    echo "FAIL $description"
    [[ -z $output ]] || sed 's/^/     /' <<<"$output"
  fi
}

# check_summary NAME: "NAME: P passed, F failed"; the status is 0 only when F is 0.
check_summary() {
  echo "$1: $passed passed, $failed failed"
  ((failed == 0))
}
