#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service,
# a fresh HOME and a private 0700 XDG_RUNTIME_DIR, so tests never touch the user's real keyring.
# Usage: scripts/with-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${OB_IN_KEYRING_SESSION:-}" != "1" ]; then
  export OB_IN_KEYRING_SESSION=1
  sandbox=$(mktemp -d /tmp/ob-keyring.XXXXXX)
  mkdir -m 0700 "$sandbox/home" "$sandbox/run"
  trap 'rm -rf "$sandbox"' EXIT
  export HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/run"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_DATA_HOME="$HOME/.local/share"
  status=0
  dbus-run-session -- "$0" "$@" || status=$?
  exit $status
fi
# Inside the D-Bus session: start and unlock the keyring daemon, then run the command.
eval "$(printf 'pw\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
export GNOME_KEYRING_CONTROL 2>/dev/null || true
# Wait until the Secret Service answers on the bus (a minute at most: a loaded machine starts it
# slowly).
for _ in $(seq 1 600); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then break; fi
  sleep 0.1
done
status=0
"$@" || status=$?
exit $status
