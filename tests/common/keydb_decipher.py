#!/usr/bin/env python3
"""Independent reader of the key database's page encryption (Python cryptography, not our code).

database SECRET_HEX IV_HEX IN OUT
    Deciphers every 4096-byte page with AES-256-CBC, key SHA-256(secret), IV the first 16 bytes
    of IV_HEX, and writes the plain database to OUT. Fails when the size is not a multiple of 4096.
journal SECRET_HEX IV_HEX IN
    Reads a rollback journal: checks the plain header magic, deciphers every page image and
    prints one line "PGNO PLAUSIBLE" per record, PLAUSIBLE being 1 when the plain page is a
    database page (page 1 starting with the SQLite header, any other page with a b-tree flag).
"""
import hashlib
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PAGE = 4096
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")


def decipher(key, iv, data):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return decryptor.update(data) + decryptor.finalize()


def main():
    mode, secret_hex, iv_hex, source = sys.argv[1:5]
    key = hashlib.sha256(bytes.fromhex(secret_hex)).digest()
    iv = bytes.fromhex(iv_hex)[:16]
    data = open(source, "rb").read()
    if mode == "database":
        if len(data) % PAGE:
            sys.exit("size is not a multiple of the page size")
        plain = b"".join(decipher(key, iv, data[i:i + PAGE]) for i in range(0, len(data), PAGE))
        open(sys.argv[5], "wb").write(plain)
        return
    if data[:8] != JOURNAL_MAGIC:
        sys.exit("journal header is not plain")
    _, _, _, sector, page_size = struct.unpack(">IIIII", data[8:28])
    if page_size != PAGE:
        sys.exit("unexpected page size %d" % page_size)
    # Segments: a header at a multiple of the sector size, then its records. A header whose
    # record count is not written yet (0) is followed by records up to the end of the file.
    header = 0
    while header + 28 <= len(data):
        if data[header:header + 8] not in (JOURNAL_MAGIC, bytes(8)):
            break
        records = struct.unpack(">I", data[header + 8:header + 12])[0]
        offset = header + sector
        count = 0
        while offset + 8 + PAGE <= len(data) and (records in (0, 0xFFFFFFFF) or count < records):
            pgno = struct.unpack(">I", data[offset:offset + 4])[0]
            if pgno == 0:
                break
            page = decipher(key, iv, data[offset + 4:offset + 4 + PAGE])
            if pgno == 1:
                plausible = page.startswith(b"SQLite format 3\0")
            else:
                plausible = page[0] in (2, 5, 10, 13)
            print(pgno, 1 if plausible else 0)
            offset += PAGE + 8
            count += 1
        if count == 0:
            break
        header = (offset + sector - 1) // sector * sector

if __name__ == "__main__":
    main()
