#!/usr/bin/env bash
# Encrypts and decrypts one random file with ombrelune and with other tools, side by side:
# throughput (MB/s, median of the runs, decimal megabytes) and peak resident memory of each
# program, then the ceilings that Botan itself sets (bench/sector_ceiling).
#
#   bench/peers.sh [BUILD_DIR]
#
# Environment:
#   OB_BENCH_SIZE_MB   size of the test file in MiB (default 1024)
#   OB_BENCH_RUNS      runs per figure, the median is printed (default 3)
#   OB_BENCH_DIR       folder for the files, tmpfs by default (/dev/shm)
#   OB_BENCH_DISK_DIR  when set, the same measurements again in this folder (on a disk)
#
# BUILD_DIR defaults to build-bench, configured here as a Release build. The other tools come
# from Debian's packages age, 7zip, openssl and time; as root the script installs what is
# missing, otherwise it names the packages to install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-bench}
size_mb=${OB_BENCH_SIZE_MB:-1024}
runs=${OB_BENCH_RUNS:-3}
tmpfs_dir=${OB_BENCH_DIR:-/dev/shm}

# ---- tools
missing=()
command -v age >/dev/null 2>&1 || missing+=(age)
command -v 7zz >/dev/null 2>&1 || missing+=(7zip)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  else
    echo "please install: ${missing[*]} (apt-get install ${missing[*]})" >&2
    exit 2
  fi
fi

# ---- programs of this project
if [ ! -f "$build/CMakeCache.txt" ]; then
  scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
else
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
tool="$build/tests/core/ob_container_tool"
ceiling="$build/bench/sector_ceiling"
for program in "$tool" "$ceiling"; do
  [ -x "$program" ] || { echo "missing $program (build with the tests enabled)" >&2; exit 1; }
done

processors=$(nproc)
default_threads=${OB_CRYPTO_THREADS:-$((processors < 8 ? processors : 8))}
echo "machine: $processors processors online, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "load before: $(uptime | sed 's/.*load average: //')"
echo "file: $size_mb MiB of random bytes; each figure the median of $runs runs"

# ---- measuring
# measure command...: prints the start and end times (clock) and the peak RSS in KiB (time(1)).
measure() {
  local start end rss
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>"$work/stderr" || {
    echo "failed: $*" >&2; cat "$work/stderr" >&2; return 1; }
  end=$(date +%s.%N)
  rss=$(tail -1 "$work/rss")
  echo "$start $end $rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# figure NAME ENCRYPT_FUNCTION DECRYPT_FUNCTION: the functions run one encryption or decryption
# of $input into $encrypted or of $encrypted into $output.
figure() {
  local name=$1 encrypt=$2 decrypt=$3 i line
  local enc_rates=() dec_rates=() enc_rss=0 dec_rss=0
  for ((i = 0; i < runs; i++)); do
    rm -f "$encrypted" "$output"
    line=$($encrypt) || return 0
    enc_rates+=("$(echo "$line" | awk -v b="$bytes" '{ printf "%.0f", b / ($2 - $1) / 1e6 }')")
    enc_rss=$(( $(echo "$line" | awk '{ print $3 }') > enc_rss ? $(echo "$line" | awk '{ print $3 }') : enc_rss ))
    line=$($decrypt) || return 0
    dec_rates+=("$(echo "$line" | awk -v b="$bytes" '{ printf "%.0f", b / ($2 - $1) / 1e6 }')")
    dec_rss=$(( $(echo "$line" | awk '{ print $3 }') > dec_rss ? $(echo "$line" | awk '{ print $3 }') : dec_rss ))
  done
  if ! cmp -s "$input" "$output"; then
    echo "$name: the decrypted file differs from the original" >&2
    return 1
  fi
  printf "%-44s %9s %9s %10.1f %10.1f\n" "$name" \
    "$(printf '%s\n' "${enc_rates[@]}" | median)" "$(printf '%s\n' "${dec_rates[@]}" | median)" \
    "$(echo "$enc_rss / 1024" | bc -l)" "$(echo "$dec_rss / 1024" | bc -l)"
}

kek=$(printf '5a%.0s' $(seq 32))
salt=$(printf 'a5%.0s' $(seq 16))
ob_encrypt() { measure "$tool" encrypt "$input" "$encrypted" --kek "$kek" --id bench --salt "$salt"; }
ob_decrypt() { measure "$tool" decrypt "$encrypted" "$output" --kek "$kek" --id bench --salt "$salt"; }
ob1_encrypt() { OB_CRYPTO_THREADS=1 ob_encrypt; }
ob1_decrypt() { OB_CRYPTO_THREADS=1 ob_decrypt; }
core0_encrypt() { measure taskset -c 0 "$tool" encrypt "$input" "$encrypted" --kek "$kek" --id bench --salt "$salt"; }
core0_decrypt() { measure taskset -c 0 "$tool" decrypt "$encrypted" "$output" --kek "$kek" --id bench --salt "$salt"; }
age_encrypt() { measure age -r "$age_recipient" -o "$encrypted" "$input"; }
age_decrypt() { measure age -d -i "$work/age.key" -o "$output" "$encrypted"; }
zip_encrypt() { measure 7zz a -mx=0 -mhe=on -pbench-pass -bso0 -bsp0 "$encrypted.7z" "$input"; mv "$encrypted.7z" "$encrypted"; }
zip_decrypt() {
  mv "$encrypted" "$encrypted.7z"
  measure 7zz e -y -pbench-pass -bso0 -bsp0 -o"$work/x" "$encrypted.7z"
  mv "$encrypted.7z" "$encrypted"; mv "$work/x/$(basename "$input")" "$output"; rmdir "$work/x"
}
ssl_key=$(printf '3c%.0s' $(seq 32))
ssl_iv=$(printf '7e%.0s' $(seq 16))
ssl_encrypt() { measure openssl enc -aes-256-ctr -K "$ssl_key" -iv "$ssl_iv" -in "$input" -out "$encrypted"; }
ssl_decrypt() { measure openssl enc -d -aes-256-ctr -K "$ssl_key" -iv "$ssl_iv" -in "$encrypted" -out "$output"; }

# Wall time of a small file, start to end of the program (no Argon2: the key is stored).
small_file() {
  local small="$work/small.txt" times=() i line
  head -c 4096 /dev/urandom >"$small"
  for ((i = 0; i < 5; i++)); do
    rm -f "$small.q"
    line=$(measure "$tool" encrypt "$small" "$small.q" --kek "$kek" --id bench --salt "$salt")
    times+=("$(echo "$line" | awk '{ printf "%.1f", ($2 - $1) * 1000 }')")
  done
  echo "ombrelune core, 4 KiB file, stored key: $(printf '%s\n' "${times[@]}" | median) ms wall (median of 5)"
}

in_folder() {
  local folder=$1
  work=$(mktemp -d "$folder/ob-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  input="$work/input.bin"
  encrypted="$work/encrypted"
  output="$work/output.bin"
  bytes=$((size_mb * 1048576))
  head -c "$bytes" /dev/urandom >"$input"
  age-keygen -o "$work/age.key" 2>/dev/null
  age_recipient=$(age-keygen -y "$work/age.key")

  echo
  echo "== in $folder ($(df -T "$folder" | awk 'NR == 2 { print $2 }'))"
  printf "%-44s %9s %9s %10s %10s\n" "program" "enc MB/s" "dec MB/s" "enc MiB" "dec MiB"
  figure "ombrelune core, stored key, $default_threads threads" ob_encrypt ob_decrypt
  figure "ombrelune core, stored key, 1 thread" ob1_encrypt ob1_decrypt
  figure "ombrelune core, stored key, on 1 processor" core0_encrypt core0_decrypt
  figure "age 1.1 (X25519 recipient)" age_encrypt age_decrypt
  figure "7-Zip store mode, AES-256, password" zip_encrypt zip_decrypt
  figure "openssl enc -aes-256-ctr (raw key)" ssl_encrypt ssl_decrypt
  small_file
  rm -rf "$work"
  trap - EXIT
}

in_folder "$tmpfs_dir"
if [ -n "${OB_BENCH_DISK_DIR:-}" ]; then
  in_folder "$OB_BENCH_DISK_DIR"
fi

echo
echo "== ceilings (Botan's C interface, no file access)"
threads=$((processors < 8 ? processors : 8))
"$ceiling" 512 1 "$threads"
echo
echo "load after: $(uptime | sed 's/.*load average: //')"
