"""Writes the seed corpus of the container fuzzer with the independent Python writer.

The seeds are small encrypted files the fuzz harness can open all the way: under the KEK the
harness keeps in its storage (with and without an integrity hash), and under the harness's
pass-phrase with cheap Argon2 parameters, in both modes and with aligned and partial last sectors.
Usage: make_seeds.py OUTPUT_DIR
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core"))
import qelvox as q  # noqa: E402

# Must match the harness.
FUZZ_KEK = bytes(range(0x40, 0x60))
FUZZ_KEK_ID = "{F0220000-0000-4000-8000-00000000F022}"
FUZZ_PASSPHRASE = b"fuzz pass-phrase"
# The same id in the legacy form of version-600, variant-1 headers (a GUID's hexadecimal dump).
FUZZ_KEK_LEGACY_ID = "0x" + "000022F0" "0000" "0040" "8000" "00000000F022"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    plain_sizes = (0, 1, 512, 1000, 1536 + 7)
    n = 0

    def put(data):
        nonlocal n
        with open(os.path.join(out, "seed-%02d" % n), "wb") as f:
            f.write(data)
        n += 1

    for mode in (q.MODE_XTS, q.MODE_CBC):
        for size in plain_sizes:
            plain = bytes((i * 7) & 0xFF for i in range(size))
            put(q.encrypt(plain, mode=mode, kek=FUZZ_KEK, kek_id=FUZZ_KEK_ID, kek_name="fuzz").data)
            put(q.encrypt(plain, mode=mode, kek=FUZZ_KEK, kek_id=FUZZ_KEK_ID, kek_name="fuzz",
                          salt=b"s" * 16, memory_kib=8, iterations=1).data)
        for size in (0, 700):
            put(q.encrypt(b"p" * size, mode=mode, password=FUZZ_PASSPHRASE, memory_kib=8,
                          iterations=1).data)
        put(q.encrypt(b"legacy" * 100, mode=mode, kek=FUZZ_KEK, kek_id=FUZZ_KEK_LEGACY_ID,
                      kek_name="old", version=600, variant=1).data)
        put(q.encrypt(b"v600" * 100, mode=mode, kek=FUZZ_KEK, kek_id=FUZZ_KEK_ID, kek_name="old",
                      version=600, variant=5).data)
    put(b"plain text, not encrypted\n" * 200)


if __name__ == "__main__":
    main()
