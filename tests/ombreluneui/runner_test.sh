#!/usr/bin/env bash
# run-ui-test.sh leaves nothing behind: in each of its modes the sandbox it made for the command is
# gone once it returns, also when the command fails or is ended by a signal, and the command's
# exit status is its own.
set -euo pipefail
runner=$(cd "$(dirname "$0")" && pwd)/run-ui-test.sh
out=$(mktemp -d /tmp/ob-runner-test.XXXXXX)
trap 'rm -rf "$out"' EXIT
failed=0
check() {  # what expected-status [runner arguments...]
  local what=$1 expected=$2
  shift 2
  local status=0
  "$runner" "$@" >"$out/log" 2>&1 || status=$?
  local sandbox
  sandbox=$(sed -n 's/^sandbox=//p' "$out/log" | head -n 1)
  if [ -z "$sandbox" ]; then
    echo "FAIL $what: the command did not run"; cat "$out/log"; failed=1; return
  fi
  if [ -e "$sandbox" ]; then echo "FAIL $what: $sandbox was left behind"; failed=1; fi
  if [ "$status" != "$expected" ]; then echo "FAIL $what: exit status $status, not $expected"; failed=1; fi
}
show='echo "sandbox=$OB_TEST_SANDBOX"'
check "plain" 0 -- sh -c "$show"
check "a failing command" 3 -- sh -c "$show; exit 3"
check "keyring" 0 --keyring -- sh -c "$show"
check "gui" 0 --gui -- sh -c "$show"

# Ended by a signal while the command runs: the command ends too, and the sandbox goes.
"$runner" -- sh -c "$show; echo pid=\$\$; exec sleep 300" >"$out/log" 2>&1 &
runner_pid=$!
for _ in $(seq 1 600); do
  grep -q '^pid=' "$out/log" && break
  sleep 0.1
done
sandbox=$(sed -n 's/^sandbox=//p' "$out/log" | head -n 1)
kill -TERM "$runner_pid"
status=0
wait "$runner_pid" || status=$?
if [ -z "$sandbox" ] || [ -e "$sandbox" ]; then echo "FAIL signal: sandbox '$sandbox' left behind or never made"; failed=1; fi
if [ "$status" != 143 ]; then echo "FAIL signal: exit status $status, not 143"; failed=1; fi
command_pid=$(sed -n 's/^pid=//p' "$out/log" | head -n 1)
if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
  echo "FAIL signal: the command outlived the runner"; kill "$command_pid"; failed=1
fi
[ "$failed" = 0 ] && echo "run-ui-test.sh left nothing behind"
exit "$failed"
