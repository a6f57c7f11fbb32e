#!/usr/bin/env bash
# Runs one desktop test program with fresh HOME, TMPDIR and XDG folders, optionally under Xvfb
# (--gui) and inside a private D-Bus session with an unlocked Secret Service (--keyring). GUI
# tests always get a private session bus, so GTK starts no helper that outlives the test.
# Usage: run-ui-test.sh [--gui] [--keyring] -- PROGRAM [ARGS...]
set -euo pipefail
# The program prefers installed images and documents to the ones next to it: those below its own
# prefix (the parent of its folder; never installed for a program in the build folder), then
# /usr/share/obpyx and /usr/share/doc/obpyx, so a copy installed on this machine would decide what
# a test sees. When one is there, the test runs in a private mount namespace in which those
# folders are empty.
installed=(/usr/share/obpyx /usr/share/doc/obpyx)
if [ "${OB_HIDING_INSTALLED:-}" = 1 ]; then
  unset OB_HIDING_INSTALLED
  for folder in "${installed[@]}"; do
    if [ -d "$folder" ]; then mount -t tmpfs -o size=1m,mode=0755 ob-not-installed "$folder"; fi
  done
elif [ -d "${installed[0]}" ] || [ -d "${installed[1]}" ]; then
  if unshare -m --propagation private true 2>/dev/null; then
    OB_HIDING_INSTALLED=1 exec unshare -m --propagation private "$0" "$@"
  fi
  echo "$0: cannot hide the installed ${installed[*]} (no private mount namespace here); the test may read them" >&2
fi
gui=0; keyring=0
while [ $# -gt 0 ]; do
  case "$1" in
    --gui) gui=1 ;;
    --keyring) keyring=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
sandbox=$(mktemp -d /tmp/ob-ui-test.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 0700 "$sandbox/home" "$sandbox/tmp" "$sandbox/run"
export HOME="$sandbox/home" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/run"
export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
export OB_TEST_SANDBOX="$sandbox"
cmd=("$@")
if [ "$gui" = 1 ]; then
  cmd=(xvfb-run -a -s "-screen 0 1280x1024x24" "${cmd[@]}")
fi
# The command runs as a child, never in this shell's place, so that the sandbox goes when it ends.
# A signal that ends this shell ends the command first.
child=
stop() {
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  exit "$1"
}
trap 'stop 129' HUP
trap 'stop 130' INT
trap 'stop 143' TERM
if [ "$keyring" = 1 ]; then
  # with-keyring.sh makes its own HOME and XDG folders inside its private session.
  cmd=("$scripts/with-keyring.sh" "${cmd[@]}")
elif [ "$gui" = 1 ]; then
  export NO_AT_BRIDGE=1
  cmd=(dbus-run-session -- "${cmd[@]}")
else
  export DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1
fi
# In the background so that a signal is acted on at once; standard input stays the test's.
"${cmd[@]}" <&0 &
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
