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
#     ratio to the raw 1-thread sector throughput in the same direction and the peak RSS;
#     the same with one thread (OB_CRYPTO_THREADS=1) and on one processor (taskset);
#     OB_BENCH_PLACES=shm (or disk) measures on one of the two places only;
#   - beside it, on the same file, each program timed from start to end with its peak RSS: the
#     command-line program ombrelune with a stored key (/E FILE /N KEY, /D FILE /S; inside a
#     private keyring session), age with a recipient key, 7-Zip in store mode with a password
#     and openssl enc -aes-256-ctr with a raw key (OB_BENCH_PEERS=0 leaves them out); ombrelune
#     with a stored key in the client-compatible format (/E FILE /N KEY /X, /D FILE /S); and the
#     wall time of ombrelune on a 4 KiB file with a stored key, keyring included;
#   - the ratios that measure ombrelune against its ceilings in the same run: the standard
#     format beside the serial HMAC-SHA-256 rate (its ceiling: one hash over the whole file) and
#     beside age, the client-compatible format beside the lower of the parallel raw XTS rate and
#     the file system's copy rate (cp of the same file); and, for comparison, the core's
#     in-process rates beside the HMAC rate, which leave out the program's fixed start.
# The file and program rows also give the lowest and highest of the runs (min < median < max),
# which shows how much the figures depend on the load: OB_BENCH_RUNS=5 on a machine with a few
# busy cores measures the spread.
# OB_BENCH_BASELINE=DIR names the build folder of another version (its bench/ob_bench and
# cli/ombrelune, built in Release): its core and its command-line program are then measured in
# the same runs, alternating with this version's, and printed beside them ("before"), so that a
# change is judged under the same load.
# The peers come from Debian's packages age, 7zip, openssl and time: as root the script installs
# those missing, otherwise it names them.
# The machine's page cache is not dropped: the local-disk figures include writing through it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
peers=${OB_BENCH_PEERS:-1}
# The command-line program keeps its keys behind the desktop keyring: run in a private session.
if [ "$peers" = 1 ] && [ "${OB_IN_KEYRING_SESSION:-}" != 1 ] && command -v dbus-run-session >/dev/null \
   && command -v gnome-keyring-daemon >/dev/null; then
  exec scripts/with-keyring.sh "$0" "$@"
fi
mib=${OB_BENCH_MIB:-1024}
runs=${OB_BENCH_RUNS:-3}
threads=$(nproc)
disk_dir=${OB_BENCH_DISK_DIR:-$root/build-bench/data}
shm_dir=/dev/shm/ob-bench-$$

if [ "$peers" = 1 ]; then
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
      echo "bench: please install ${missing[*]} (apt-get install ${missing[*]}), or set OB_BENCH_PEERS=0" >&2
      exit 2
    fi
  fi
fi

scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DOB_BUILD_TESTS=OFF -DOB_BUILD_BENCH=ON >/dev/null
bench=$root/build-bench/bench/ob_bench
cli=$root/build-bench/cli/ombrelune
baseline=${OB_BENCH_BASELINE:-}
if [ -n "$baseline" ]; then
  baseline=$(cd "$baseline" && pwd)
  for program in bench/ob_bench cli/ombrelune; do
    [ -x "$baseline/$program" ] || { echo "bench: $baseline/$program is missing" >&2; exit 2; }
  done
fi

cleanup() { rm -rf "$shm_dir" "$disk_dir"; }
cli_password='Bench-Passw0rd!'

trap cleanup EXIT
mkdir -p "$disk_dir" "$shm_dir"

# field NAME LINE: the value of NAME=... in a result line of ob_bench.
field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# spread VALUE...: "min-max" of the values.
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {printf "%.0f-%.0f", v[1], v[NR]}'; }
# ratio A B [DECIMALS]: A / B with two decimals, or as many as given.
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-2}" 'BEGIN{printf "%." p "f", a/b}'; }
# mbps COMMAND...: median MB/s of $runs runs.
mbps() { for _ in $(seq "$runs"); do field mb_per_s "$("$@")"; done | median; }
row() { printf '%-52s %9.1f MB/s%s\n' "$1" "$2" "${3:-}"; }

# timed COMMAND...: runs it with its output discarded; prints the start and end (seconds, by the
# clock) and the peak RSS in KiB (by time(1)). A failure stops the benchmark with its message.
timed() {
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>"$dir/stderr"; then
    echo "bench: failed: $*" >&2; cat "$dir/stderr" >&2; exit 1
  fi
  end=$(date +%s.%N)
  echo "$start $end $(tail -n1 "$dir/rss")"
}
# peer NAME ENCRYPT DECRYPT [CLI...]: runs the two shell functions $runs times each (ENCRYPT turns
# $dir/plain into $dir/peer.enc, DECRYPT that into $dir/peer.out) and prints their median MB/s of
# the plain size, the lowest and highest, and their peak RSS. With CLI paths given, the functions
# run once per path in every run, with $cli set to it, and each path gets its row (the first is
# this version, a second one the baseline).
peer() {
  local name=$1 enc=$2 dec=$3 i v line kib; shift 3
  local variants=("$@"); [ ${#variants[@]} -gt 0 ] || variants=("")
  local -a e d erss drss
  for v in "${!variants[@]}"; do e[v]=""; d[v]=""; erss[v]=0; drss[v]=0; done
  for i in $(seq "$runs"); do
    for v in "${!variants[@]}"; do
      [ -z "${variants[v]}" ] || cli=${variants[v]}
      rm -rf "$dir/peer.enc" "$dir/peer.out"
      line=$($enc)
      e[v]+="$(awk -v b="$bytes" '{ printf "%.1f", b / ($2 - $1) / 1e6 }' <<<"$line") "
      kib=$(awk '{ print $3 }' <<<"$line"); erss[v]=$(( kib > erss[v] ? kib : erss[v] ))
      line=$($dec)
      d[v]+="$(awk -v b="$bytes" '{ printf "%.1f", b / ($2 - $1) / 1e6 }' <<<"$line") "
      kib=$(awk '{ print $3 }' <<<"$line"); drss[v]=$(( kib > drss[v] ? kib : drss[v] ))
      cmp -s "$dir/plain" "$dir/peer.out" || { echo "bench: $name: decrypted file differs" >&2; exit 1; }
    done
  done
  for v in "${!variants[@]}"; do
    local label=$name
    [ "$v" = 0 ] || label="$name, before"
    # shellcheck disable=SC2086
    local me md; me=$(printf '%s\n' ${e[v]} | median); md=$(printf '%s\n' ${d[v]} | median)
    # The medians of the first variant stay in peer_e and peer_d for the ratios.
    if [ "$v" = 0 ]; then peer_e=$me; peer_d=$md; fi
    # shellcheck disable=SC2086
    printf '%-46s %9.1f %9.1f MB/s  (%s / %s)  peak RSS %6.1f / %6.1f MiB\n' "$label" "$me" "$md" \
      "$(spread ${e[v]})" "$(spread ${d[v]})" \
      "$(awk -v k="${erss[v]}" 'BEGIN { print k / 1024 }')" "$(awk -v k="${drss[v]}" 'BEGIN { print k / 1024 }')"
  done
  rm -rf "$dir/peer.enc" "$dir/peer.out"
}
# ombrelune writes FILE.qelvox beside FILE and decrypts it into FILE again: the encrypted file
# is moved to a folder of its own (same file system) before it is decrypted.
cli_encrypt() { timed "$cli" /E "$dir/plain" /N Bench; }
cli_decrypt() {
  mkdir -p "$dir/cli"; mv "$dir/plain.qelvox" "$dir/cli/plain.qelvox"
  timed "$cli" /D "$dir/cli/plain.qelvox" /S
  mv "$dir/cli/plain" "$dir/peer.out"; rm -rf "$dir/cli"
}
# The client-compatible format replaces the plain file by the encrypted one and back: a copy of
# the plain file, made before the clock starts, is encrypted and decrypted in place.
cli_x_encrypt() { cp "$dir/plain" "$dir/peer.out"; timed "$cli" /E "$dir/peer.out" /N Bench /X; }
cli_x_decrypt() { timed "$cli" /D "$dir/peer.out" /S; }
# The file system's copy rate of the same file.
copy_once() { timed cp "$dir/plain" "$dir/peer.enc"; }
age_encrypt() { timed age -r "$age_recipient" -o "$dir/peer.enc" "$dir/plain"; }
age_decrypt() { timed age -d -i "$dir/age.key" -o "$dir/peer.out" "$dir/peer.enc"; }
zip_encrypt() { timed 7zz a -t7z -mx=0 -mhe=on -pbench-pass -bso0 -bsp0 "$dir/peer.enc.7z" "$dir/plain"; mv "$dir/peer.enc.7z" "$dir/peer.enc"; }
zip_decrypt() {
  mkdir -p "$dir/x"; mv "$dir/peer.enc" "$dir/x/peer.7z"
  timed 7zz e -y -pbench-pass -bso0 -bsp0 -o"$dir/x" "$dir/x/peer.7z"
  mv "$dir/x/plain" "$dir/peer.out"; rm -rf "$dir/x"
}
ssl_key=$(printf '3c%.0s' $(seq 32)); ssl_iv=$(printf '7e%.0s' $(seq 16))
ssl_encrypt() { timed openssl enc -aes-256-ctr -K "$ssl_key" -iv "$ssl_iv" -in "$dir/plain" -out "$dir/peer.enc"; }
ssl_decrypt() { timed openssl enc -d -aes-256-ctr -K "$ssl_key" -iv "$ssl_iv" -in "$dir/peer.enc" -out "$dir/peer.out"; }

printf '== Ombrelune core benchmark: %s MiB files, median of %s runs, %s cores (%s), load %s\n' \
  "$mib" "$runs" "$threads" "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"

raw_mib=$(( mib < 512 ? mib : 512 ))
enc1=$(mbps "$bench" xts 1 "$raw_mib" encrypt)
dec1=$(mbps "$bench" xts 1 "$raw_mib" decrypt)
row "Botan AES-256-XTS encrypt, 512-byte calls, 1 thread" "$enc1"
row "Botan AES-256-XTS decrypt, 512-byte calls, 1 thread" "$dec1"
encn=$(mbps "$bench" xts "$threads" "$raw_mib" encrypt)
decn=$(mbps "$bench" xts "$threads" "$raw_mib" decrypt)
row "Botan AES-256-XTS encrypt, 512-byte calls, $threads threads" "$encn"
row "Botan AES-256-XTS decrypt, 512-byte calls, $threads threads" "$decn"
row "Botan AES-256-XTS encrypt, 130048-byte calls, 1 thread" "$(mbps "$bench" xts 1 "$raw_mib" encrypt-bulk)"
row "Botan AES-256-XTS decrypt, 130048-byte calls, 1 thread" "$(mbps "$bench" xts 1 "$raw_mib" decrypt-bulk)"
hmac=$(mbps "$bench" hmac "$raw_mib")
row "Botan HMAC-SHA-256, 1 thread" "$hmac"

for place in ${OB_BENCH_PLACES:-disk shm}; do
  dir=$disk_dir; label="local disk ($disk_dir)"
  if [ "$place" = shm ]; then dir=$shm_dir; label="tmpfs ($shm_dir)"; fi
  head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/plain"
  enc=(); dec=(); rss=(); base_enc=(); base_dec=()
  for _ in $(seq "$runs"); do
    rm -f "$dir/plain.qelvox" "$dir/plain.out"; sync
    line=$("$bench" encrypt "$dir/plain" "$dir/plain.qelvox")
    enc+=("$(field mb_per_s "$line")"); rss+=("$(field max_rss_kib "$line")")
    sync
    line=$("$bench" decrypt "$dir/plain.qelvox" "$dir/plain.out")
    dec+=("$(field mb_per_s "$line")"); rss+=("$(field max_rss_kib "$line")")
    cmp -s "$dir/plain" "$dir/plain.out" || { echo "decrypted file differs from the original" >&2; exit 1; }
    if [ -n "$baseline" ]; then
      rm -f "$dir/plain.qelvox" "$dir/plain.out"; sync
      base_enc+=("$(field mb_per_s "$("$baseline/bench/ob_bench" encrypt "$dir/plain" "$dir/plain.qelvox")")")
      sync
      base_dec+=("$(field mb_per_s "$("$baseline/bench/ob_bench" decrypt "$dir/plain.qelvox" "$dir/plain.out")")")
    fi
  done
  e=$(printf '%s\n' "${enc[@]}" | median)
  d=$(printf '%s\n' "${dec[@]}" | median)
  peak=$(printf '%s\n' "${rss[@]}" | sort -g | tail -n1)
  echo "-- $label"
  row "ombrelune core encrypt (XTS + HMAC, stored key)" "$e" "  ($(ratio "$e" "$enc1") of raw 1-thread XTS encrypt; $(spread "${enc[@]}"))"
  row "ombrelune core decrypt (XTS + HMAC, stored key)" "$d" "  ($(ratio "$d" "$dec1") of raw 1-thread XTS decrypt; $(spread "${dec[@]}"))"
  if [ -n "$baseline" ]; then
    be=$(printf '%s\n' "${base_enc[@]}" | median); bd=$(printf '%s\n' "${base_dec[@]}" | median)
    row "ombrelune core encrypt, before" "$be" "  ($(ratio "$be" "$enc1") of raw 1-thread XTS encrypt; $(spread "${base_enc[@]}"))"
    row "ombrelune core decrypt, before" "$bd" "  ($(ratio "$bd" "$dec1") of raw 1-thread XTS decrypt; $(spread "${base_dec[@]}"))"
  fi
  printf '%-52s %9s KiB\n' "peak RSS of the encrypting/decrypting process" "$peak"
  # The same with one thread, and with every thread on one processor.
  for how in "1 thread" "1 processor"; do
    enc=(); dec=()
    for _ in $(seq "$runs"); do
      rm -f "$dir/plain.qelvox" "$dir/plain.out"; sync
      if [ "$how" = "1 thread" ]; then
        enc+=("$(field mb_per_s "$(OB_CRYPTO_THREADS=1 "$bench" encrypt "$dir/plain" "$dir/plain.qelvox")")")
        dec+=("$(field mb_per_s "$(OB_CRYPTO_THREADS=1 "$bench" decrypt "$dir/plain.qelvox" "$dir/plain.out")")")
      else
        enc+=("$(field mb_per_s "$(taskset -c 0 "$bench" encrypt "$dir/plain" "$dir/plain.qelvox")")")
        dec+=("$(field mb_per_s "$(taskset -c 0 "$bench" decrypt "$dir/plain.qelvox" "$dir/plain.out")")")
      fi
    done
    row "ombrelune core encrypt, $how" "$(printf '%s\n' "${enc[@]}" | median)"
    row "ombrelune core decrypt, $how" "$(printf '%s\n' "${dec[@]}" | median)"
  done
  rm -f "$dir/plain.qelvox" "$dir/plain.out"

  if [ "$peers" = 1 ]; then
    echo "-- programs on the same file, $label: start to end of each program, median of $runs"
    printf '%-46s %9s %9s       (min-max encrypt / decrypt)\n' "" "encrypt" "decrypt"
    bytes=$((mib * 1024 * 1024))
    if [ -x "$cli" ] && [ "${OB_IN_KEYRING_SESSION:-}" = 1 ]; then
      if ! "$cli" /L 2>/dev/null | grep -q '^  Bench  '; then
        "$cli" /A Bench "$cli_password" >/dev/null
      fi
      clis=("$cli")
      if [ -n "$baseline" ]; then
        # The baseline's program shares the key database and its stored key.
        clis+=("$baseline/cli/ombrelune")
      fi
      peer "ombrelune (stored key, standard format)" cli_encrypt cli_decrypt "${clis[@]}"
      std_e=$peer_e; std_d=$peer_d
      peer "ombrelune (stored key, client format /X)" cli_x_encrypt cli_x_decrypt "${clis[@]}"
      x_e=$peer_e; x_d=$peer_d
      cli=${clis[0]}
    else
      echo "(ombrelune left out: no build/cli program or no keyring session)"
    fi
    age-keygen -o "$dir/age.key" 2>/dev/null
    age_recipient=$(age-keygen -y "$dir/age.key")
    peer "age $(age --version) (X25519 recipient)" age_encrypt age_decrypt
    age_e=$peer_e; age_d=$peer_d
    peer "7-Zip $(7zz | sed -n 's/^7-Zip[^0-9]*\([0-9.]*\).*/\1/p' | head -n1) store mode, password" zip_encrypt zip_decrypt
    peer "openssl enc -aes-256-ctr (raw key)" ssl_encrypt ssl_decrypt
    c=()
    for _ in $(seq "$runs"); do
      rm -f "$dir/peer.enc"
      c+=("$(awk -v b="$bytes" '{ printf "%.1f", b / ($2 - $1) / 1e6 }' <<<"$(copy_once)")")
    done
    rm -f "$dir/peer.enc"
    copy=$(printf '%s\n' "${c[@]}" | median)
    printf '%-40s %9.1f MB/s\n' "cp (the file system's copy rate)" "$copy"
    if [ -n "${std_e:-}" ]; then
      ceil_e=$(awk -v a="$encn" -v b="$copy" 'BEGIN { print (a < b ? a : b) }')
      ceil_d=$(awk -v a="$decn" -v b="$copy" 'BEGIN { print (a < b ? a : b) }')
      echo "-- ombrelune against its ceilings, $label (load $(cut -d' ' -f1-3 /proc/loadavg))"
      printf '%-40s %9s %9s %9s\n' "" "MB/s" "ceiling" "ratio"
      # Three decimals, so that a ratio just under a goal does not print as meeting it.
      goal() { printf '%-40s %9.1f %9.1f %9s   (goal %s)\n' "$1" "$2" "$3" "$(ratio "$2" "$3" 3)" "$4"; }
      goal "standard encrypt / HMAC-SHA-256" "$std_e" "$hmac" ">= 0.90"
      goal "standard decrypt / HMAC-SHA-256" "$std_d" "$hmac" ">= 0.90"
      goal "standard encrypt / age encrypt" "$std_e" "$age_e" ">= 1.40"
      goal "standard decrypt / age decrypt" "$std_d" "$age_d" ">= 1.40"
      goal "client /X encrypt / min(XTS $threads thr, cp)" "$x_e" "$ceil_e" ">= 0.75"
      goal "client /X decrypt / min(XTS $threads thr, cp)" "$x_d" "$ceil_d" ">= 0.75"
      # The same files inside one process, without the program's start (keyring, key database,
      # loading): what is left between the two is the fixed cost of a command.
      printf '%-40s %9.1f %9.1f %9s   (in-process, for comparison)\n' "core encrypt / HMAC-SHA-256" "$e" "$hmac" "$(ratio "$e" "$hmac")"
      printf '%-40s %9.1f %9.1f %9s   (in-process, for comparison)\n' "core decrypt / HMAC-SHA-256" "$d" "$hmac" "$(ratio "$d" "$hmac")"
    fi
    if [ -x "$cli" ] && [ "${OB_IN_KEYRING_SESSION:-}" = 1 ]; then
      head -c 4096 /dev/urandom >"$dir/small"
      ms=()
      for _ in 1 2 3 4 5; do
        rm -f "$dir/small.qelvox"
        line=$(timed "$cli" /E "$dir/small" /N Bench)
        ms+=("$(awk '{ printf "%.1f", ($2 - $1) * 1000 }' <<<"$line")")
      done
      printf '%-52s %9s ms (median of 5)\n' "ombrelune /E of a 4 KiB file, stored key, keyring" \
        "$(printf '%s\n' "${ms[@]}" | median)"
      rm -f "$dir/small" "$dir/small.qelvox"
    fi
    rm -f "$dir/age.key"
  fi

  rm -f "$dir/plain" "$dir/plain.qelvox" "$dir/plain.out"
done

printf '== load at the end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
