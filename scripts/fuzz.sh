#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/ and runs the container harness for SECONDS seconds (default 60) from a seed corpus
# written by the independent Python implementation. Inputs that crash are kept in
# build-fuzz/artifacts/; the script then fails. Reproducers of reported crashes live in
# tests/fuzz/crashes/ and are replayed first when OB_FUZZ_REPLAY=1.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build-fuzz
python=${OB_PYTHON:-/usr/bin/python3}

cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOB_FUZZ=ON -DOB_SANITIZE=ON >/dev/null
cmake --build "$dir" --target fuzz_container -j "$(nproc)"

seeds=$dir/seeds
corpus=$dir/corpus
artifacts=$dir/artifacts
rm -rf "$seeds"
mkdir -p "$corpus" "$artifacts"
"$python" tests/fuzz/make_seeds.py "$seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fuzzer=$dir/tests/fuzz/fuzz_container
# The harness writes every input to a file: keep those files in memory when possible.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

if [ "${OB_FUZZ_REPLAY:-0}" = "1" ] && compgen -G "tests/fuzz/crashes/*" >/dev/null; then
  echo "== replaying tests/fuzz/crashes"
  "$fuzzer" -runs=0 tests/fuzz/crashes/*
fi

echo "== fuzzing the container format for ${seconds}s"
# A few inputs can still run Argon2 (at most 1 MiB, 4 passes); -timeout only catches hangs.
log=$dir/fuzz.log
status=0
"$fuzzer" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=16384 -timeout=20 \
  -rss_limit_mb=2048 -dict=tests/fuzz/container.dict -artifact_prefix="$artifacts/" \
  -print_final_stats=1 >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  head -n 300 "$log"
  echo "fuzzing failed (status $status); reproducers in $artifacts/" >&2
  exit "$status"
fi
tail -n 20 "$log"
