#!/usr/bin/env bash
# Installs the dependencies, builds and runs the whole test suite: a normal build, then the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz harnesses for a bounded time.
# Every build fails on a compiler warning (OB_WERROR); a Release build, which some warnings need
# (they come with its optimisations), is compiled too.
# Every test must carry a TIMEOUT, so that a hang fails with the test's name. Tests run once; only
# those labelled "timing" (black-box tests that hold real processes to deadlines: the terminal
# prompt, the syslog lines) get a second attempt when the first one fails. Whatever failed its
# first attempt, a retried one included, is printed with that attempt's output at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OB_SKIP_INSTALL:-0}" != "1" ]; then scripts/install-deps.sh; fi
jobs=$(nproc)
root=$PWD

junit=()
report() {
  local status=$?
  echo "== tests that failed their first attempt"
  /usr/bin/python3 "$root/scripts/first-failures.py" "${junit[@]}" || true
  exit "$status"
}
trap report EXIT

# run_tests BUILD_DIR [EXCLUDED_LABELS]: every test but the excluded ones, then the timing tests
# with one more attempt for those that failed.
run_tests() {
  local dir=$1 excluded=${2:-}
  /usr/bin/python3 "$root/scripts/check-test-timeouts.py" "$dir"
  rm -f "$root/$dir"/junit-*.xml
  junit+=("$root/$dir/junit-tests.xml" "$root/$dir/junit-timing.xml")
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -LE "timing${excluded:+|$excluded}" --output-junit "$root/$dir/junit-tests.xml")
  (cd "$dir" && { ctest --output-on-failure -j "$jobs" -L timing ${excluded:+-LE "$excluded"} --output-junit "$root/$dir/junit-timing.xml" ||
                  { echo "== second attempt of the timing tests that failed"; ctest --output-on-failure --rerun-failed; }; })
}

echo "== build and test (release with debug info)"
scripts/build.sh build -DOB_WERROR=ON
run_tests build

echo "== build without warnings (release)"
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DOB_WERROR=ON

echo "== build and test under ASan/UBSan"
scripts/build.sh build-asan -DOB_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DOB_WERROR=ON
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests build-asan no-sanitize
unset LSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh "${OB_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
