#!/usr/bin/env bash
# View requests meeting saves, for minutes: ten viewing copies saved every 50-200 ms (in place or
# by a rename), a view request for one of their files every second, through the real Controller,
# listener, watcher, engine, key database and Secret Service (the test
# ControllerTest.TenCopiesSavedWhileTheirFilesAreViewedAgainLoseNoSave, which the suite runs for
# a few seconds). It fails when any encrypted file does not end equal to its copy's last save, a
# copy lost a save, or anything was told. Usage: bench/viewing-stress.sh [SECONDS] (default 180)
# [BUILD_DIR] (default build); OB_VIEW_STRESS_SEED repeats a run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
build=${2:-build}
cmake --build "$build" --target ui_controller_tests >/dev/null
# A ThreadSanitizer build hears nothing of the uninstrumented libraries, as under ctest.
if grep -q '^OB_TSAN:BOOL=ON' "$build/CMakeCache.txt" && [[ "${TSAN_OPTIONS:-}" != *suppressions=* ]]; then
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$PWD/tests/ombreluneui/tsan.supp"
fi
OB_VIEW_STRESS_SECONDS=$seconds tests/ombreluneui/run-ui-test.sh --gui --keyring -- \
  "$build/tests/ombreluneui/ui_controller_tests" \
  --gtest_filter=ControllerTest.TenCopiesSavedWhileTheirFilesAreViewedAgainLoseNoSave
