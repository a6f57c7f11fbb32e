#!/usr/bin/env bash
# Builds the project as a packager does and checks what comes out, never touching the machine's
# own /usr:
#   1. configures a separate Release build for the prefix /usr without the tests
#      (-DOB_BUILD_TESTS=OFF: no GoogleTest, no test folders, no benchmark) and builds it;
#   2. installs it into a stage (cmake --install --prefix STAGE, and DESTDIR) and builds the Debian
#      package with cpack, both inside a private mount namespace in which /usr is read-only, and
#      checks from the install manifests that nothing went outside the stage; the same package is
#      also built by a packager whose umask is 027 (a build of its own) and one whose umask is 002;
#   3. checks the staged files (programs, images, documents, desktop entry, MIME type, icons,
#      manual pages that render without warnings);
#   4. checks the package: its files (all below /usr), its version (the program's own and the
#      time of the last commit) and changelog, its dependencies, stripped and hardened
#      programs (hardening-check), the copyright file (every library compiled or linked in, with
#      the licence texts), that a second cpack run gives the same bytes, and that lintian finds no
#      error or warning; that the packages built under the umasks 027 and 002 have the same bytes,
#      and that every folder and file in it has its mode (0755 folders and programs, 0644 data);
#   5. unpacks the package into a temporary root and runs both programs from there: the
#      command-line program's usage text in English and German, and the desktop program, which
#      must load every image from that root (screenshots in SCREENSHOT_DIR).
# Run inside run-ui-test.sh --gui --keyring (for step 5).
# Usage: package_test.sh SOURCE_DIR WORK_DIR SCREENSHOT_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
mkdir -p "$2" "$3"
work=$(cd "$2" && pwd)
shots=$(cd "$3" && pwd)
scripts="$source/scripts"
fail() { echo "FAILED: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# 1. A /usr build without the tests, in Release (no debug information to compile: the package
# strips it anyway), by a packager whose umask is the usual 022; and the same by one whose umask
# is 027, in a build folder of its own. They stay in WORK_DIR, so a later run builds only what
# changed; they build at a lower priority than the other tests, through ccache when it is there.
umask 022
build="$work/build"
build027="$work/build-027"
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
if command -v ccache >/dev/null 2>&1; then
  gen+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$source" -B "$build" "${gen[@]}" -DCMAKE_INSTALL_PREFIX=/usr -DOB_BUILD_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
nice -n 5 cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "build"; }
(
  umask 027
  cmake -S "$source" -B "$build027" "${gen[@]}" -DCMAKE_INSTALL_PREFIX=/usr -DOB_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=Release >"$work/configure-027.log" 2>&1 || { cat "$work/configure-027.log"; fail "configure under umask 027"; }
  nice -n 5 cmake --build "$build027" -j "$(nproc)" >"$work/build-027.log" 2>&1 || { tail -50 "$work/build-027.log"; fail "build under umask 027"; }
)
[ -x "$build/cli/ombrelune" ] && [ -x "$build/ombreluneui/ombreluneui" ] || fail "the programs were not built"
[ ! -e "$build/tests" ] || fail "the build without tests has a tests folder"
if grep -qi 'gtest' "$build/CMakeCache.txt"; then fail "the build without tests looked for GoogleTest"; fi
[ ! -e "$build/bench" ] || fail "the build without tests built the benchmark"
ok "a /usr build without the tests and the benchmark"

# 2. Staged install and package inside a mount namespace whose /usr is read-only.
stage="$work/stage"
destdir="$work/destdir"
packages="$work/packages"
rm -rf "$stage" "$destdir" "$packages" "$packages-again" "$packages-027" "$packages-002" "$work/root"
mkdir -p "$packages" "$packages-again" "$packages-027" "$packages-002"
cat >"$work/staged.sh" <<STAGED
#!/bin/sh
set -e
mount --bind /usr /usr
mount -o remount,bind,ro /usr
if touch /usr/.ob-write-probe 2>/dev/null; then rm -f /usr/.ob-write-probe; echo "/usr is writable"; exit 1; fi
cmake --install "$build" --prefix "$stage"
cp "$build/install_manifest.txt" "$work/stage-manifest.txt"
DESTDIR="$destdir" cmake --install "$build"
cp "$build/install_manifest.txt" "$work/destdir-manifest.txt"
cd "$build" && cpack -G DEB -B "$packages"
# A second packaging run of the same build, which must give the same bytes; and the package
# made by packagers whose umask is 002 (from the same build) and 027 (from their own build).
cpack -G DEB -B "$packages-again"
(umask 002 && cpack -G DEB -B "$packages-002")
(umask 027 && cd "$build027" && cpack -G DEB -B "$packages-027")
STAGED
chmod +x "$work/staged.sh"
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: no private mount namespace here (needs root or CAP_SYS_ADMIN)"
  exit 77
fi
unshare -m --propagation private "$work/staged.sh" >"$work/staged.log" 2>&1 || { cat "$work/staged.log"; fail "staged install or package with /usr read-only"; }
outside=$(grep -v "^$stage/" "$work/stage-manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the stage: $outside"
# The DESTDIR manifest names the files as below the prefix; each must be in DESTDIR.
outside=$(grep -v "^/usr/" "$work/destdir-manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix /usr: $outside"
while read -r f; do
  [ -f "$destdir$f" ] || fail "$f is not in DESTDIR"
done <"$work/destdir-manifest.txt"
[ -s "$work/stage-manifest.txt" ] || fail "nothing installed"
ok "staged install (prefix and DESTDIR) and package with /usr read-only stay in their stage"

# 3. What the stage holds.
expected=(bin/ombrelune bin/ombreluneui
  share/obpyx/headerimage.png share/obpyx/cog.png share/obpyx/cog_white.png share/obpyx/splash.png
  share/doc/obpyx/EULA_en-US.pdf share/doc/obpyx/EULA_de-DE.pdf share/doc/obpyx/License.txt
  share/doc/ombrelune/copyright share/doc/ombrelune/changelog.gz
  share/applications/ombreluneui.desktop share/mime/packages/ombrelune-qelvox.xml
  share/man/man1/ombrelune.1.gz share/man/man1/ombreluneui.1.gz
  share/icons/hicolor/scalable/apps/ombreluneui.svg
  share/icons/hicolor/scalable/mimetypes/application-x-qelvox.svg)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/ombreluneui.png"
             "share/icons/hicolor/${size}x${size}/mimetypes/application-x-qelvox.png")
done
for f in "${expected[@]}"; do
  [ -f "$stage/$f" ] || fail "$f is not installed"
done
for size in 16 22 24 32 48 64 128 256; do
  for f in "apps/ombreluneui.png" "mimetypes/application-x-qelvox.png"; do
    /usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); sys.exit(im.size != (int(sys.argv[2]),) * 2)' \
      "$stage/share/icons/hicolor/${size}x${size}/$f" "$size" || fail "$f is not ${size}x${size}"
  done
done
entry="$stage/share/applications/ombreluneui.desktop"
desktop-file-validate --no-hints "$entry" || fail "desktop entry"
grep -qx 'Icon=ombreluneui' "$entry" || fail "the desktop entry names no icon"
grep -q '<icon name="application-x-qelvox"/>' "$stage/share/mime/packages/ombrelune-qelvox.xml" || fail "the MIME type names no icon"
for page in ombrelune ombreluneui; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$stage/share/man/man1/$page.1.gz" 2>&1 >"$work/$page.txt") || fail "man $page"
  [ -z "$warnings" ] || fail "manual page $page: $warnings"
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -q "^$section" "$work/$page.txt" || fail "manual page $page has no $section section"
  done
done
ok "the stage holds the programs, images, documents, desktop entry, MIME type, icons and manual pages"

# 4. The package.
debs=("$packages"/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
name=$(dpkg-deb -f "$deb" Package)
[ "$name" = ombrelune ] || fail "package name $name"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' | grep -v '^$' >"$work/package-files.txt"
outside=$(grep -v -e '^usr$' -e '^usr/' "$work/package-files.txt" || true)
[ -z "$outside" ] || fail "the package holds files outside /usr: $outside"
for f in "${expected[@]}"; do
  grep -qx "usr/$f" "$work/package-files.txt" || fail "the package lacks /usr/$f"
done
# The version: the program's own, then the time of the last commit (the program's own alone
# outside git); the changelog's entry has the same version and the commit's time, which is
# also the time of every file in the package.
version=$(dpkg-deb -f "$deb" Version)
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  commit_time=$(git -C "$source" log -1 --format=%ct)
  expected_version="4.0.0.1256+git$(date -u -d "@$commit_time" +%Y%m%d%H%M%S)"
else
  commit_time=$(date -u -r "$source/CMakeLists.txt" +%s)
  expected_version=4.0.0.1256
fi
[ "$version" = "$expected_version" ] || fail "package version $version, expected $expected_version"
dpkg --compare-versions "$version" gt 4.0.0.1256 || [ "$version" = 4.0.0.1256 ] || fail "version $version is not newer"
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/ombrelune/changelog.gz | gzip -dc)
[ "$(head -1 <<<"$changelog")" = "ombrelune ($version) unstable; urgency=medium" ] || fail "changelog: $changelog"
grep -q "^ -- .*  $(LC_ALL=C date -u -d "@$commit_time" '+%a, %d %b %Y %H:%M:%S +0000')\$" <<<"$changelog" ||
  fail "the changelog's date is not the commit's: $changelog"
times=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time -f - | awk '{print $4 " " $5}' | sort -u)
[ "$times" = "$(date -u -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')" ] || fail "file times in the package: $times"
cmp "$deb" "$packages-again/$(basename "$deb")" || fail "two packaging runs of one build gave different packages"
ok "version $version from the last commit, its changelog entry, and the same bytes from a second run"
# The packager's umask changes nothing: the same bytes under 027 and 002 (so lintian's verdict
# below holds for them too), and every entry has its own mode: folders and the programs 0755,
# everything else 0644, all owned by root; the ar members of the .deb 0644 as dpkg-deb makes them.
for mask in 027 002; do
  cmp "$deb" "$packages-$mask/$(basename "$deb")" || fail "the package built under umask $mask differs from the one built under 022"
done
dpkg-deb -c "$packages-027/$(basename "$deb")" | awk '{print $1, $2, $6}' >"$work/package-modes.txt"
entries=0
while read -r mode owner path; do
  case $path in
    */) want=drwxr-xr-x ;;
    ./usr/bin/*) want=-rwxr-xr-x ;;
    *) want=-rw-r--r-- ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has the mode $mode in the package, not $want"
  [ "$owner" = root/root ] || fail "$path is owned by $owner in the package"
  entries=$((entries + 1))
done <"$work/package-modes.txt"
[ "$entries" -gt 40 ] || fail "only $entries entries in the package"
members=$(ar tv "$packages-027/$(basename "$deb")" | awk '{print $1}' | sort -u)
[ "$members" = rw-r--r-- ] || fail "the package's members have the modes $members"
ok "the same bytes under the umasks 022, 027 and 002; $entries entries with their own modes"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libsqlite3-0 libsecret-1-0 libwxgtk3.2-1; do
  grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb -f "$deb" Recommends | grep -q '\bgnome-keyring\b' || fail "the keyring service is not recommended"
root="$work/root"
dpkg-deb -x "$deb" "$root"
for program in ombrelune ombreluneui; do
  if readelf -S --wide "$root/usr/bin/$program" | grep -q -e '\.symtab' -e '\.debug_'; then fail "$program is not stripped"; fi
done
# Debian's hardening flags (dpkg-buildflags with hardening=+all): Debian 12 builds nothing with
# -fcf-protection, its static Botan archive included, so control-flow integrity is not asked.
for program in ombrelune ombreluneui; do
  hardening-check --nocfprotection "$root/usr/bin/$program" >"$work/hardening-$program.txt" 2>&1 ||
    { cat "$work/hardening-$program.txt"; fail "$program is not built hardened"; }
done
copyright="$root/usr/share/doc/ombrelune/copyright"
cmp "$source/packaging/copyright" "$copyright" || fail "copyright"
# Every shared library the programs link is named by its package; the libraries compiled in
# (Botan from its static archive, Boost from its headers) with their licences, whose texts are
# there in full, as is the programs' own licence.
for program in ombrelune ombreluneui; do
  for library in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $library in ld-linux*) continue ;; esac
    path=$(ldd "$root/usr/bin/$program" | awk -v name="$library" '$1 == name { print $3 }')
    [ -n "$path" ] || fail "$program: $library not found"
    owner=$( { dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")"; } | head -1 | cut -d: -f1)
    grep -qw -- "$owner" "$copyright" || fail "the copyright file does not name $owner ($library of $program)"
  done
  if ! readelf -d "$root/usr/bin/$program" | grep -q 'libbotan'; then
    grep -q 'Botan Authors' "$copyright" || fail "Botan, compiled into $program, is not named"
  fi
done
# License.txt, which the About window links, names the same libraries: each linked library's
# package with the name License.txt gives it.
licenses="$root/usr/share/doc/obpyx/License.txt"
declare -A license_names=([libacl1]=libacl [libsqlite3-0]="SQLite 3" [libsecret-1-0]=libsecret
  [libglib2.0-0]=GLib [libwxgtk3.2-1]=wxWidgets [libwxbase3.2-1]=wxWidgets [libgtk-3-0]="GTK 3"
  [libstdc++6]=libstdc++ [libgcc-s1]=libgcc_s [libc6]="GNU C library")
for program in ombrelune ombreluneui; do
  for library in $(readelf -d "$root/usr/bin/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $library in ld-linux*) continue ;; esac
    path=$(ldd "$root/usr/bin/$program" | awk -v name="$library" '$1 == name { print $3 }')
    owner=$( { dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")"; } | head -1 | cut -d: -f1)
    [ -n "${license_names[$owner]:-}" ] || fail "no name in License.txt known for $owner ($library of $program)"
    grep -qF "${license_names[$owner]}" "$licenses" || fail "License.txt does not name ${license_names[$owner]} ($library of $program)"
  done
done
grep -q '^License: vexmor-EULA and BSD-2-Clause and BSL-1.0$' "$copyright" || fail "the programs' licences"
for licence in vexmor-EULA BSD-2-Clause BSL-1.0; do
  # The stand-alone paragraph that opens with the licence's name.
  text=$(awk -v name="$licence" '/^$/ { if (on) exit; first = 1; next }
                                 first && $0 == "License: " name { on = 1 } { first = 0 } on' "$copyright")
  [ "$(wc -l <<<"$text")" -gt 15 ] || fail "the licence $licence is not there as text"
done
grep -q 'Boost project contributors' "$copyright" || fail "Boost is not named"
if grep -qi 'in short' "$copyright"; then fail "the copyright file has a summary in place of the licence"; fi
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || { cat "$work/lintian.txt"; fail "lintian found errors"; }
cat "$work/lintian.txt"
ok "the package: files below /usr, dependencies, stripped programs, copyright, lintian without errors or warnings"

# 5. The programs from the unpacked root.
status=0
usage=$("$root/usr/bin/ombrelune" 2>&1) || status=$?
[ "$status" = 1 ] || fail "ombrelune without a command ended with $status"
grep -q '^OMBRELUNE /E Filename' <<<"$usage" || fail "no English usage text: $usage"
status=0
usage=$(LANGUAGE=de "$root/usr/bin/ombrelune" 2>&1) || status=$?
[ "$status" = 1 ] || fail "ombrelune without a command (German) ended with $status"
grep -q '^Eine Datei verschlüsseln:' <<<"$usage" || fail "no German usage text: $usage"
ok "the unpacked ombrelune prints its usage text in English and German"

# The desktop program finds its images below the unpacked root's usr: nothing lies next to it,
# and the run hides any installed copy in /usr/share/obpyx.
for language in en de; do
  log="$work/syslog-$language.txt"
  cat >"$work/run-ui.sh" <<RUN
#!/bin/sh
LANGUAGE=$language "$root/usr/bin/ombreluneui" & pid=\$!
xdotool search --sync --onlyvisible --name 'vexmor Ombrelune Pyx' >/dev/null 2>&1 &
search=\$!
( sleep 20; kill \$search 2>/dev/null ) &
wait \$search || true
sleep 1
/usr/bin/import -silent -window root "$shots/package-main-window-$language.png"
kill -TERM \$pid
wait \$pid
RUN
  chmod +x "$work/run-ui.sh"
  status=0
  "$scripts/with-syslog-capture.sh" "$log" "$work/run-ui.sh" || status=$?
  [ "$status" != 77 ] || { echo "skipped: no private mount namespace for the syslog capture"; exit 77; }
  [ "$status" = 0 ] || fail "the unpacked desktop program exited with $status"
  grep -q '\[UI\] Ombrelune Pyx UI app .* started' "$log" || fail "no start line: $(cat "$log")"
  if grep -q 'Failed loading image' "$log"; then fail "$(grep 'Failed loading image' "$log")"; fi
  # The header band of the window shows the header image's red.
  /usr/bin/python3 - "$shots/package-main-window-$language.png" <<'PY' || fail "the window shows no header image"
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
red = sum(1 for pixel in image.getdata() if pixel == (200, 16, 46))
sys.exit(0 if red > 2000 else 1)
PY
done
ok "the unpacked ombreluneui starts in English and German and shows its images from the root"
echo "$passed passed, 0 failed"
