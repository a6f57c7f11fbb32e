#!/usr/bin/env bash
# A view and a save of a large client-format file through the desktop program (see
# bench/view_bench.py), in a private session with a display and a Secret Service. Builds in
# Release (build-bench/, as bench/run.sh does). The file is OB_BENCH_VIEW_MIB MiB (default 4096)
# in OB_BENCH_DISK_DIR (default build-bench/data), which needs room for three times that (the
# encrypted file, its copy and the new file a save makes); everything is removed afterwards.
# OB_BENCH_BASELINE=DIR names the build folder of another version (its ombreluneui/ombreluneui
# and cli/ombrelune), measured in the same session and printed beside ("before").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
data=${OB_BENCH_DISK_DIR:-$root/build-bench/data}
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DOB_BUILD_TESTS=OFF >/dev/null
programs=("$root/build-bench/ombreluneui/ombreluneui" "$root/build-bench/cli/ombrelune")
if [ -n "${OB_BENCH_BASELINE:-}" ]; then
  baseline=$(cd "$OB_BENCH_BASELINE" && pwd)
  programs+=("$baseline/ombreluneui/ombreluneui" "$baseline/cli/ombrelune")
fi
mkdir -p "$data"
trap 'rm -rf "$data/view"' EXIT
echo "free in $data: $(df -h --output=avail "$data" | tail -n1)"
tests/ombreluneui/run-ui-test.sh --gui --keyring -- /usr/bin/python3 bench/view_bench.py "$data" "${programs[@]}"
