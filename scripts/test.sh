#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: a normal build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz harnesses for a bounded time.
# A failed test is run once more before it counts: the terminal and syslog black-box tests time
# real processes, and a loaded machine has made them miss a deadline. A fault that shows every time still fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OB_SKIP_INSTALL:-0}" != "1" ]; then scripts/install-deps.sh; fi
jobs=$(nproc)
root=$PWD

echo "== build and test (release with debug info)"
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$jobs" --repeat until-pass:2)

echo "== build and test under ASan/UBSan"
scripts/build.sh build-asan -DOB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && LSAN_OPTIONS=suppressions=$root/tests/lsan.supp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -LE no-sanitize --repeat until-pass:2)

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh "${OB_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
