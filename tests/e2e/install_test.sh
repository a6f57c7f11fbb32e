#!/usr/bin/env bash
# Installs both programs into a temporary prefix with `cmake --install` and checks the installed
# layout: the programs, the images and documents below share, the desktop entry and the MIME type
# that make file managers open ".qelvox" files with the desktop program, and that the installed
# desktop program finds its images; then removes it with scripts/uninstall.sh, as the README
# says, and checks that nothing names the program any more and no folder of it is left.
# The prefix has the hierarchy folders of /usr/local (bin, share, share/man) before the install.
# Run inside run-ui-test.sh --gui --keyring.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
prefix=$(mktemp -d /tmp/ob-install.XXXXXX)
work=$(mktemp -d /tmp/ob-install-work.XXXXXX)
trap 'rm -rf "$prefix" "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
mkdir -p "$prefix/bin" "$prefix/share/man"

cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$build/install_manifest.txt" "$work/install_manifest.txt"
for f in bin/ombrelune bin/ombreluneui \
         share/obpyx/headerimage.png share/obpyx/cog.png share/obpyx/cog_white.png share/obpyx/splash.png \
         share/doc/obpyx/EULA_en-US.pdf share/doc/obpyx/EULA_de-DE.pdf share/doc/obpyx/License.txt \
         share/applications/ombreluneui.desktop share/mime/packages/ombrelune-qelvox.xml; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
echo "ok: files installed"

desktop-file-validate --no-hints "$prefix/share/applications/ombreluneui.desktop" || fail "desktop entry"
grep -qx 'Exec=ombreluneui %f' "$prefix/share/applications/ombreluneui.desktop" || fail "desktop entry command"
echo "ok: desktop entry"

# The registration the README gives after the install: the MIME database below the prefix, then
# knows ".qelvox" files by name and by their opening bytes; the desktop entries' MIME cache and
# the icon cache.
update-mime-database "$prefix/share/mime"
update-desktop-database "$prefix/share/applications"
gtk-update-icon-cache -f -t -q "$prefix/share/icons/hicolor"
grep -q 'application/x-qelvox=ombreluneui.desktop' "$prefix/share/applications/mimeinfo.cache" ||
  fail "mimeinfo.cache does not bind .qelvox files to the desktop program"
printf 'secret content\n' > "$work/plain"
"$prefix/bin/ombrelune" /A Installed 'Install-Passw0rd!' || fail "ombrelune /A from the prefix"
"$prefix/bin/ombrelune" /E "$work/plain" /N Installed || fail "ombrelune /E from the prefix"
cp "$work/plain.qelvox" "$work/noextension"
XDG_DATA_DIRS="$prefix/share" /usr/bin/python3 - "$work" <<'PY' || fail "MIME type"
import sys
from gi.repository import Gio
work = sys.argv[1]
by_name, _ = Gio.content_type_guess(work + "/plain.qelvox", None)
data = open(work + "/noextension", "rb").read(4096)
by_data, _ = Gio.content_type_guess(None, data)
assert by_name == "application/x-qelvox", by_name
assert by_data == "application/x-qelvox", by_data
PY
echo "ok: MIME type by name and by content"

# The installed desktop program starts, logs its start line and loads every image from the prefix.
log="$work/syslog.txt"
cat > "$work/run.sh" <<RUN
#!/bin/sh
"$prefix/bin/ombreluneui" & pid=\$!
# Until its main window shows (its images are loaded by then); a minute at most.
timeout 60 xdotool search --sync --onlyvisible --pid \$pid >/dev/null 2>&1 || true
kill -TERM \$pid
wait \$pid
RUN
chmod +x "$work/run.sh"
status=0
"$scripts/with-syslog-capture.sh" "$log" "$work/run.sh" || status=$?
if [ "$status" = 77 ]; then
  echo "skipped: no private mount namespace for the syslog capture"
else
  [ "$status" = 0 ] || fail "the installed program exited with $status"
  grep -q '\[UI\] Ombrelune Pyx UI app .* started' "$log" || fail "no start line: $(cat "$log")"
  if grep -q 'Failed loading image' "$log"; then fail "$(grep 'Failed loading image' "$log")"; fi
  echo "ok: the installed program finds its images"
fi

# The removal the README gives: the files, what the registration built and the empty folders go;
# what is left is the prefix's own hierarchy folders.
"$scripts/uninstall.sh" "$prefix" "$work/install_manifest.txt" || fail "uninstall.sh"
named=$(grep -rl -a -e ombrelune -e qelvox -e obpyx "$prefix" || true)
[ -z "$named" ] || fail "after the removal these still name the program: $named"
left=$(cd "$prefix" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./bin ./share ./share/man " ] || fail "after the removal the prefix holds: $left"
# A manifest that names a file outside the prefix removes nothing.
touch "$prefix/bin/inside" "$work/outside"
printf '%s\n' "$prefix/bin/inside" "$work/outside" >"$work/foreign_manifest.txt"
if "$scripts/uninstall.sh" "$prefix" "$work/foreign_manifest.txt" 2>/dev/null; then
  fail "uninstall.sh took a manifest with a file outside the prefix"
fi
[ -f "$work/outside" ] && [ -f "$prefix/bin/inside" ] || fail "uninstall.sh removed files of a manifest it refused"
echo "ok: the removal leaves nothing of the program, its registration or its folders"
echo "5 passed, 0 failed"
