#!/usr/bin/env bash
# Runs the desktop end-to-end cases with fresh HOME, TMPDIR and XDG folders, under Xvfb, inside a
# private D-Bus session with an unlocked Secret Service and the accessibility bus.
# Usage: run-desktop-e2e.sh UI_PROGRAM CLI_PROGRAM SCREENSHOT_DIR [CASE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../ombreluneui/run-ui-test.sh" --gui --keyring -- /usr/bin/python3 "$here/desktop_e2e.py" "$@"
