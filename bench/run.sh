#!/usr/bin/env bash
# One-command benchmark of the core. Builds it in Release (build-bench/), then prints the median
# of OB_BENCH_RUNS runs (default 3) of:
#   - Botan's raw AES-256-XTS through its C interface, one 512-byte sector per call as the sector
#     layer calls it, on 1 thread and on all cores (the ceiling), encrypting and decrypting; and,
#     for reference, one 130048-byte call per step;
#   - Botan's HMAC-SHA-256;
#   - encryption and decryption of a 1 GiB file (OB_BENCH_MIB) with a stored key that carries its
#     Argon2 parameters (standard format with integrity hash; no Argon2 in the timing), on the
#     local disk (OB_BENCH_DISK_DIR, default build-bench/data) and on tmpfs (/dev/shm), with the
#     ratio to the raw 1-thread sector throughput in the same direction and the peak RSS.
# The machine's page cache is not dropped: the local-disk figures include writing through it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mib=${OB_BENCH_MIB:-1024}
runs=${OB_BENCH_RUNS:-3}
threads=$(nproc)
disk_dir=${OB_BENCH_DISK_DIR:-$root/build-bench/data}
shm_dir=/dev/shm/ob-bench-$$

scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DOB_BUILD_TESTS=OFF >/dev/null
bench=$root/build-bench/bench/ob_bench

cleanup() { rm -rf "$shm_dir" "$disk_dir"; }
trap cleanup EXIT
mkdir -p "$disk_dir" "$shm_dir"

# field NAME LINE: the value of NAME=... in a result line of ob_bench.
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
# mbps COMMAND...: median MB/s of $runs runs.
mbps() { for _ in $(seq "$runs"); do field mb_per_s "$("$@")"; done | median; }
row() { printf '%-52s %9.1f MB/s%s\n' "$1" "$2" "${3:-}"; }

printf '== Ombrelune core benchmark: %s MiB files, median of %s runs, %s cores (%s), load %s\n' \
  "$mib" "$runs" "$threads" "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"

raw_mib=$(( mib < 512 ? mib : 512 ))
enc1=$(mbps "$bench" xts 1 "$raw_mib" encrypt)
dec1=$(mbps "$bench" xts 1 "$raw_mib" decrypt)
row "Botan AES-256-XTS encrypt, 512-byte calls, 1 thread" "$enc1"
row "Botan AES-256-XTS decrypt, 512-byte calls, 1 thread" "$dec1"
row "Botan AES-256-XTS encrypt, 512-byte calls, $threads threads" "$(mbps "$bench" xts "$threads" "$raw_mib" encrypt)"
row "Botan AES-256-XTS decrypt, 512-byte calls, $threads threads" "$(mbps "$bench" xts "$threads" "$raw_mib" decrypt)"
row "Botan AES-256-XTS encrypt, 130048-byte calls, 1 thread" "$(mbps "$bench" xts 1 "$raw_mib" encrypt-bulk)"
row "Botan AES-256-XTS decrypt, 130048-byte calls, 1 thread" "$(mbps "$bench" xts 1 "$raw_mib" decrypt-bulk)"
row "Botan HMAC-SHA-256, 1 thread" "$(mbps "$bench" hmac "$raw_mib")"

for place in disk shm; do
  dir=$disk_dir; label="local disk ($disk_dir)"
  if [ "$place" = shm ]; then dir=$shm_dir; label="tmpfs ($shm_dir)"; fi
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/plain"
  enc=(); dec=(); rss=()
  for _ in $(seq "$runs"); do
    rm -f "$dir/plain.qelvox" "$dir/plain.out"; sync
    line=$("$bench" encrypt "$dir/plain" "$dir/plain.qelvox")
    enc+=("$(field mb_per_s "$line")"); rss+=("$(field max_rss_kib "$line")")
    sync
    line=$("$bench" decrypt "$dir/plain.qelvox" "$dir/plain.out")
    dec+=("$(field mb_per_s "$line")"); rss+=("$(field max_rss_kib "$line")")
  done
  cmp -s "$dir/plain" "$dir/plain.out" || { echo "decrypted file differs from the original" >&2; exit 1; }
  e=$(printf '%s\n' "${enc[@]}" | median)
  d=$(printf '%s\n' "${dec[@]}" | median)
  peak=$(printf '%s\n' "${rss[@]}" | sort -g | tail -n1)
  echo "-- $label"
  row "ombrelune core encrypt (XTS + HMAC, stored key)" "$e" "  ($(ratio "$e" "$enc1") of raw 1-thread XTS encrypt)"
  row "ombrelune core decrypt (XTS + HMAC, stored key)" "$d" "  ($(ratio "$d" "$dec1") of raw 1-thread XTS decrypt)"
  printf '%-52s %9s KiB\n' "peak RSS of the encrypting/decrypting process" "$peak"

  # Peers on the same file go here (age, 7-Zip, openssl enc): each timed with the same
  # median-of-$runs rule and printed with row(). They are not installed yet.

  rm -f "$dir/plain" "$dir/plain.qelvox" "$dir/plain.out"
done
