"""Checks of the independent .qelvox implementation on its own, before it is used as a yardstick.

The sector conventions are checked against hand-built constructions from single AES blocks, so a
mistake in how the library's XTS or CBC modes are driven cannot hide behind a round trip.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qelvox as q  # noqa: E402


def aes_block(key, block, decrypt=False):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    c = Cipher(algorithms.AES(key), modes.ECB())
    ctx = c.decryptor() if decrypt else c.encryptor()
    return ctx.update(block) + ctx.finalize()


def gf_double(t):
    """Multiply the XTS tweak by x in GF(2^128), little-endian byte order (IEEE 1619)."""
    n = int.from_bytes(t, "little") << 1
    if n >> 128:
        n = (n & ((1 << 128) - 1)) ^ 0x87
    return n.to_bytes(16, "little")


def xts_by_hand(key64, sector, data):
    k1, k2 = key64[:32], key64[32:]
    t = aes_block(k2, struct.pack("<Q", sector) + b"\x00" * 8)
    out = b""
    for i in range(0, len(data), 16):
        x = bytes(a ^ b for a, b in zip(data[i:i + 16], t))
        out += bytes(a ^ b for a, b in zip(aes_block(k1, x), t))
        t = gf_double(t)
    return out


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


class Conventions(unittest.TestCase):
    def test_xts_sector_tweak_is_little_endian_sector_number(self):
        key = os.urandom(64)
        data = os.urandom(512)
        for sector in (0, 1, 255, 256, (1 << 40) + 5):
            with self.subTest(sector=sector):
                self.assertEqual(q.crypt_unit(key, q.MODE_XTS, q.xts_tweak(sector), data, True),
                                 xts_by_hand(key, sector, data))

    def test_cbc_sector_iv_adds_sector_number_to_low_half(self):
        base = bytes.fromhex("feffffffffffffff" "0011223344556677")
        self.assertEqual(q.cbc_iv(base, 0), base)
        self.assertEqual(q.cbc_iv(base, 1), bytes.fromhex("ffffffffffffffff0011223344556677"))
        self.assertEqual(q.cbc_iv(base, 2), bytes.fromhex("00000000000000000011223344556677"))
        key = os.urandom(32)
        data = os.urandom(512)
        iv = q.cbc_iv(base, 3)
        ct = q.crypt_unit(key, q.MODE_CBC, iv, data, True)
        prev = iv
        for i in range(0, 512, 16):
            self.assertEqual(ct[i:i + 16], aes_block(key, xor(data[i:i + 16], prev)))
            prev = ct[i:i + 16]

    def test_checksum_is_ecb_of_constant_block(self):
        kek = os.urandom(32)
        self.assertEqual(q.kek_checksum(kek, q.MODE_CBC), aes_block(kek, b"\x00" * 16)[:8])
        self.assertEqual(q.kek_checksum(kek, q.MODE_XTS), aes_block(kek, b"\xff" * 16)[:8])

    def test_derived_id_shape(self):
        name = "Derived_local@2024-01-02T03:04:05Z"
        gid = q.derived_id(name)
        self.assertRegex(gid, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")
        self.assertNotEqual(gid, q.derived_id("Derived_local@2024-01-02T03:04:06Z"))


class Layout(unittest.TestCase):
    def test_header_fields_of_password_file(self):
        w = q.encrypt(b"x" * 1000, password=b"pw", salt=bytes(range(16)), memory_kib=64, iterations=1)
        h, d = w.data[:4096], w.data
        self.assertEqual(len(d), 4096 + 1000)
        self.assertEqual(h[:37], b"vexmor(R) Ombrelune encrypted file\r\n\x1a")
        self.assertEqual(h[37:128], bytes(91))
        self.assertEqual(struct.unpack_from("<9I", h, 128), (16, 32, 700, 5, 6, 16, 0, 0, 32))
        self.assertEqual(struct.unpack_from("<I", h, 164)[0], 688)
        self.assertEqual(h[200:208], bytes(8))
        self.assertEqual(struct.unpack_from("<HH", h, 208), (1, 0))
        self.assertEqual(struct.unpack_from("<H", h, 470)[0], 856)
        self.assertEqual(struct.unpack_from("<7I", h, 472),
                         (72 + 24, 0x77FF22CD, 1, 0x2000C, 512, 128, 0))
        self.assertEqual(h[500 + 72:576], bytes(4))
        self.assertEqual(h[840:848], bytes(8))
        self.assertEqual(h[848:852], b"XKSA")
        self.assertEqual(struct.unpack_from("<I", h, 852)[0], 8 + 36)
        self.assertEqual(h[856:876], b"ARGO" + struct.pack("<HHBBIHHH", 36, 32, 2, 19, 64, 1, 1, 16))
        self.assertEqual(h[876:892], bytes(range(16)))
        self.assertEqual(h[892:3492], bytes(3492 - 892))
        self.assertEqual(h[3492:3496], b"HASH")
        self.assertEqual(struct.unpack_from("<IIqII", h, 3560), (64, 0, 512, 24, 0))
        # the stored part of the last sector is the head of the tail record
        self.assertEqual(d[4096 + 512:], h[3584:3584 + 488])

    def test_raw_kek_cbc_file_has_no_argo_and_no_hash(self):
        w = q.encrypt(b"y" * 512, mode=q.MODE_CBC, kek=os.urandom(32), kek_id="{ID}", kek_name="n")
        h = w.data[:4096]
        self.assertEqual(struct.unpack_from("<II", h, 140), (2, 3))
        self.assertEqual(struct.unpack_from("<H", h, 470)[0], 0)
        self.assertEqual(struct.unpack_from("<II", h, 484), (0x20001, 256))
        self.assertEqual(struct.unpack_from("<I", h, 472)[0], 40 + 24)
        self.assertEqual(h[848:3560], bytes(3560 - 848))
        self.assertEqual(struct.unpack_from("<qI", h, 3568), (0, 0))  # aligned size: no tail
        self.assertEqual(h[212:220], "{ID}".encode("utf-16-le"))
        self.assertEqual(h[584:588], b"n\x00\x00\x00")


class RoundTrip(unittest.TestCase):
    SIZES = (0, 1, 15, 16, 511, 512, 513, 1000, 130048, 130049)

    def test_password_files(self):
        for mode in (q.MODE_XTS, q.MODE_CBC):
            for size in self.SIZES:
                with self.subTest(mode=mode, size=size):
                    plain = os.urandom(size)
                    w = q.encrypt(plain, mode=mode, password=b"secret")
                    o = q.decrypt(w.data, password=b"secret")
                    self.assertEqual(o.plain, plain)
                    self.assertEqual(o.warnings, [])
                    self.assertEqual(len(w.data), 4096 + size)

    def test_raw_kek_files(self):
        kek = os.urandom(32)
        for mode in (q.MODE_XTS, q.MODE_CBC):
            for size in (0, 700, 4096):
                with self.subTest(mode=mode, size=size):
                    plain = os.urandom(size)
                    w = q.encrypt(plain, mode=mode, kek=kek, kek_id="{A}", kek_name="B")
                    self.assertEqual(q.decrypt(w.data, kek=kek).plain, plain)
                    with self.assertRaises(q.WrongKey):
                        q.decrypt(w.data, password=b"anything")


class Refusals(unittest.TestCase):
    def setUp(self):
        self.plain = os.urandom(1000)
        self.w = q.encrypt(self.plain, password=b"right", salt=b"s" * 16)

    def flipped(self, pos):
        b = bytearray(self.w.data)
        b[pos] ^= 0x01
        return bytes(b)

    def test_wrong_password(self):
        with self.assertRaises(q.WrongKey):
            q.decrypt(self.w.data, password=b"wrong")

    def test_tampering_is_detected(self):
        cases = {
            "text at 0": (0, q.IntegrityError),
            "header IV": (170, q.IntegrityError),
            "data sector 0": (4096, q.IntegrityError),
            "stored partial sector": (4096 + 600, q.IntegrityError),
            "tail record past stored bytes": (3584 + 500, q.IntegrityError),
            "encrypted hash key": (3500, q.IntegrityError),
            "mac": (3540, q.IntegrityError),
            "salt": (880, q.WrongKey),
            "checksum": (577, q.WrongKey),
            "wrapped dek": (510, q.WrongKey),
        }
        for what, (pos, exc) in cases.items():
            with self.subTest(what=what):
                with self.assertRaises(exc):
                    q.decrypt(self.flipped(pos), password=b"right")

    def test_invalid_headers_are_damaged_and_without_the_opening_line_plain(self):
        """A file that begins with the opening line is encrypted: an invalid or cut-short header
        makes it damaged, never plain. Without the opening line the same bytes are plain."""
        for pos in (128, 132, 136, 140, 160, 164, 476, 484, 492, 3560, 3492):
            with self.subTest(pos=pos):
                with self.assertRaises(q.Damaged):
                    q.parse_header(self.flipped(pos))
                self.assertEqual(q.classify(self.flipped(pos)), "damaged")
                other = bytearray(self.flipped(pos))
                other[3] ^= 0x20
                with self.assertRaises(q.NotEncrypted):
                    q.parse_header(bytes(other))
                self.assertEqual(q.classify(bytes(other)), "plain")
        for length in (4095, 37):
            with self.subTest(length=length):
                self.assertEqual(q.classify(self.w.data[:length]), "damaged")
        self.assertEqual(q.classify(self.w.data[:36]), "plain")
        self.assertEqual(q.classify(self.w.data), "encrypted")

    def test_headers_that_no_writer_makes_are_damaged(self):
        def edited(offset, fmt, value):
            b = bytearray(self.w.data)
            struct.pack_into(fmt, b, offset, value)
            return bytes(b)
        cases = {
            "mode code": edited(q.OFF_MODE, "<I", 7),
            "DEK-info length": edited(q.OFF_DEK_INFO_LEN, "<I", 24 + 77),
            "ARGO record inside the DEK area": edited(q.OFF_ARGO_PTR, "<H", 500),
            "variant 2 beside an Argon2 record": edited(q.OFF_VARIANT, "<I", 2),
            "lone low surrogate in the id": edited(q.OFF_KEK_ID + 2, "<H", 0xDC00),
            "high surrogate before a letter in the name": edited(q.OFF_KEK_NAME, "<H", 0xD800),
        }
        for what, data in cases.items():
            with self.subTest(what=what):
                self.assertEqual(q.classify(data), "damaged")
                with self.assertRaises(q.IntegrityError):
                    q.decrypt(data, password=b"right")


if __name__ == "__main__":
    unittest.main()
