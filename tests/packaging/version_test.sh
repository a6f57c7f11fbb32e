#!/usr/bin/env bash
# The package version is the same from every clone of one commit and rises with every later
# commit: configures (without the tests) a full clone of the checkout's commit and a shallow one
# (git clone --depth 1, as CI systems make them), the shallow one under a time zone far from UTC,
# and compares the versions CPack was given; then a commit one second later in the full clone must
# configure a higher version (dpkg's order). Skipped outside a git checkout.
# Usage: version_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
work=$2
fail() { echo "FAILED: $*"; exit 1; }
if ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  echo "skipped: $source is not a git checkout"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi

# package_version CLONE: configures CLONE in CLONE/build and prints the package version.
package_version() {
  cmake -S "$1" -B "$1/build" "${gen[@]}" -DOB_BUILD_TESTS=OFF >"$1/configure.log" 2>&1 ||
    { cat "$1/configure.log"; fail "configure $1"; }
  sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$1/build/CPackConfig.cmake"
}

commit=$(git -C "$source" rev-parse HEAD)
git clone -q "file://$source" "$work/full"
git clone -q --depth 1 "file://$source" "$work/shallow"
for clone in full shallow; do
  [ "$(git -C "$work/$clone" rev-parse HEAD)" = "$commit" ] || fail "the $clone clone is not at $commit"
done
[ "$(git -C "$work/shallow" rev-list --count HEAD)" = 1 ] || fail "the shallow clone holds more than one commit"

commit_time=$(git -C "$source" log -1 --format=%ct)
expected="4.0.0.1256+git$(date -u -d "@$commit_time" +%Y%m%d%H%M%S)"
full=$(package_version "$work/full")
shallow=$(TZ=Pacific/Kiritimati package_version "$work/shallow")
echo "full clone: $full, shallow clone: $shallow"
[ "$full" = "$expected" ] || fail "full clone: version $full, expected $expected"
[ "$shallow" = "$full" ] || fail "the shallow clone's version $shallow differs from the full clone's $full"
echo "ok: a full and a shallow clone of one commit give the version $full"

GIT_AUTHOR_DATE="@$((commit_time + 1)) +0000" GIT_COMMITTER_DATE="@$((commit_time + 1)) +0000" \
  git -C "$work/full" -c user.name=Test -c user.email=test@example.com commit -q --allow-empty -m "A later commit"
later=$(package_version "$work/full")
echo "one second later: $later"
dpkg --compare-versions "$later" gt "$full" || fail "the later commit's version $later is not higher than $full"
echo "ok: a commit one second later gives the higher version $later"
echo "2 passed, 0 failed"
