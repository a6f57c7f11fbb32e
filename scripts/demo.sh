#!/usr/bin/env bash
# Shows the command-line program at work on a sample file: encrypts it with a password, decrypts
# it again and compares, then adds a key, lists the keys, encrypts and decrypts with the stored
# key, renames and removes it. Exits non-zero as soon as a result differs from what is expected.
# Run it inside a keyring session: scripts/with-keyring.sh scripts/demo.sh build/cli/ombrelune
set -euo pipefail
program=$(realpath "${1:-build/cli/ombrelune}")
password='Demo-Passw0rd!'
work=$(mktemp -d /tmp/ombrelune-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() { echo "demo: FAILED: $*"; exit 1; }
step() { echo; echo "== $*"; }
run() { echo "\$ ombrelune $*"; "$program" "$@"; }

step "a sample file"
printf 'Quarterly figures\nRevenue: 1234\nNot for everyone.\n' > report.txt
head -c 100000 /dev/urandom > photo.bin
cat report.txt

step "encrypt it with a password (Argon2id key derivation takes a moment)"
run /E report.txt "$password"
[ -f report.txt.qelvox ] || fail "report.txt.qelvox was not written"
head -c 36 report.txt.qelvox | od -c | head -3
grep -q 'Revenue' report.txt.qelvox && fail "the encrypted file contains plain text"
mv report.txt report.original.txt

step "decrypt it with the same password"
run /D report.txt.qelvox "$password"
cmp report.txt report.original.txt || fail "the decrypted file differs from the original"
echo "decrypted file is identical to the original"

step "a wrong password is refused and writes nothing"
rm report.txt
if run /D report.txt.qelvox 'Wrong-Passw0rd!'; then fail "a wrong password was accepted"; fi
[ ! -e report.txt ] || fail "a failed decryption left a file behind"

step "add a key and list the keys"
run /A Demo "$password"
run /L | tee keys.txt
grep -q '^  Demo  ' keys.txt || fail "the key Demo is not listed"
guid=$(awk '$1 == "Demo" { print $2 }' keys.txt)

step "encrypt with the stored key, decrypt without a password"
run /E photo.bin /N Demo
mv photo.bin photo.original.bin
run /D photo.bin.qelvox /S
cmp photo.bin photo.original.bin || fail "the file encrypted with the stored key differs after decryption"
echo "decrypted file is identical to the original"

step "rename the key, then purge it"
run /R /G "$guid" Renamed
run /L | tee keys.txt
grep -q '^  Renamed  ' keys.txt || fail "the renamed key is not listed"
run /P /N Renamed
run /L | tee keys.txt
grep -qx 'No keys available.' keys.txt || fail "the key was not removed"

echo
echo "demo: all steps passed"
