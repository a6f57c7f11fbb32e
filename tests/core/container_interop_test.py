"""The core's encrypted files against the independent Python implementation, in both directions.

The core runs as a real process (ob_container_tool over the encrypted-file manager, path in
OB_CONTAINER_TOOL); the Python side never calls the core.
"""

import errno
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import qelvox as q  # noqa: E402
from other_user import NOBODY, ReachableCopies, as_nobody, can_act_as_another_user  # noqa: E402

TOOL = os.environ.get("OB_CONTAINER_TOOL", "")
SMALL_ARGON = dict(memory_kib=64, iterations=1, parallelism=1)
SMALL_ARGON_ARG = "64,1,1"
SIZES = (0, 1, 511, 512, 513, 1000, 130048, 130049, 3 * 130048 + 5)
MODES = {"xts": q.MODE_XTS, "cbc": q.MODE_CBC}


def run_tool(*args):
    p = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    m = re.search(r"errno=(\d+)", p.stderr)
    return p.returncode, p.stdout, (int(m.group(1)) if m else None), p.stderr


class Base(unittest.TestCase):
    def setUp(self):
        if not TOOL or not os.access(TOOL, os.X_OK):
            self.fail("OB_CONTAINER_TOOL does not name the driver program")
        self.dir = tempfile.mkdtemp(prefix="ob-interop-")
        self.n = 0

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, stem):
        self.n += 1
        return os.path.join(self.dir, "%s-%d" % (stem, self.n))

    def write(self, data, stem="f"):
        p = self.path(stem)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, p):
        with open(p, "rb") as f:
            return f.read()

    def core(self, *args):
        rc, out, err_no, err = run_tool(*args)
        self.assertEqual(rc, 0, "tool failed: %s" % err)
        return out

    def core_fails(self, expected_errno, *args):
        rc, out, err_no, err = run_tool(*args)
        self.assertEqual(rc, 1, "tool did not fail as expected: %s %s" % (out, err))
        if expected_errno is not None:
            self.assertEqual(err_no, expected_errno, err)
        return err


class CoreFilesReadInPython(Base):
    """Files the core writes decrypt and verify in Python from the password alone."""

    def check_header(self, h, mode, size, variant, kek_id, kek_name):
        self.assertEqual(h[:37], q.MAGIC)
        self.assertEqual(h[37:128], bytes(91))
        self.assertEqual(struct.unpack_from("<6I", h, 128),
                         (16, 32, 700, variant, q.MODE_CODES[mode], 16))
        self.assertEqual(h[152:160], bytes(8))
        self.assertEqual(struct.unpack_from("<II", h, 160), (32, 688))
        self.assertEqual(h[200:208], bytes(8))
        self.assertEqual(struct.unpack_from("<HH", h, 208), (1, 0))
        dek_len = 64 if mode == q.MODE_XTS else 32
        alg = q.ALG_AES_XTS if mode == q.MODE_XTS else q.ALG_AES_CBC
        self.assertEqual(struct.unpack_from("<7I", h, 472),
                         (dek_len + 8 + 24, q.DEK_INFO_MAGIC, 1, alg, dek_len * 8, 128, 0))
        self.assertEqual(h[500 + dek_len + 8:576], bytes(76 - dek_len - 8))
        idb, nameb = kek_id.encode("utf-16-le"), kek_name.encode("utf-16-le")
        self.assertEqual(h[212:470], idb + bytes(258 - len(idb)))
        self.assertEqual(h[584:848], nameb + bytes(264 - len(nameb)))
        rem = size % 512
        tail = struct.unpack_from("<IIqII", h, 3560)
        if rem:
            self.assertEqual(tail, (64, 0, size - rem, 512 - rem, 0))
        else:
            self.assertEqual(tail, (64, 0, 0, 0, 0))
            self.assertEqual(h[3584:], bytes(512))
        if variant == 5:
            self.assertEqual(h[848:852], b"XKSA")
            self.assertEqual(struct.unpack_from("<H", h, 470)[0], 856)
            salt_len = struct.unpack_from("<H", h, 874)[0]
            self.assertEqual(h[876 + salt_len:3492], bytes(3492 - 876 - salt_len))
            self.assertEqual(h[3492:3496], b"HASH")
        else:
            self.assertEqual(struct.unpack_from("<H", h, 470)[0], 0)
            self.assertEqual(h[848:3560], bytes(3560 - 848))

    def test_password_files_all_sizes_both_modes(self):
        for mode_name, mode in MODES.items():
            for size in SIZES:
                with self.subTest(mode=mode_name, size=size):
                    plain = os.urandom(size)
                    src, dst = self.write(plain, "plain"), self.path("enc")
                    out = self.core("encrypt", src, dst, "--mode", mode_name,
                                    "--password", "pässwörd", "--argon", SMALL_ARGON_ARG)
                    m = re.search(r"id=(\S+) name=(\S+) kek=([0-9A-F]+)", out)
                    kek_id, kek_name, kek_hex = m.group(1), m.group(2), m.group(3)
                    data = self.read(dst)
                    self.assertEqual(len(data), 4096 + size)
                    self.check_header(data[:4096], mode, size, 5, kek_id, kek_name)
                    self.assertRegex(kek_name, r"^Derived_local@\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                    self.assertEqual(kek_id, q.derived_id(kek_name))
                    hdr = q.parse_header(data)
                    self.assertEqual(hdr.argo, q.Argo(32, 2, 19, 64, 1, 1, hdr.argo.salt))
                    self.assertEqual(len(hdr.argo.salt), 16)
                    self.assertEqual(struct.unpack_from("<I", data, 852)[0], 8 + 36)
                    self.assertEqual(struct.unpack_from("<H", data, 860)[0], 36)
                    opened = q.decrypt(data, password="pässwörd".encode())
                    self.assertEqual(opened.plain, plain)
                    self.assertEqual(opened.warnings, [])
                    self.assertEqual(opened.kek.hex().upper(), kek_hex)
                    with self.assertRaises(q.WrongKey):
                        q.decrypt(data, password=b"passwoerd")

    def test_raw_kek_files(self):
        kek = os.urandom(32)
        salt = os.urandom(16)
        for mode_name, mode in MODES.items():
            for variant, extra in ((2, []), (5, ["--salt", salt.hex(), "--argon", SMALL_ARGON_ARG])):
                for size in (0, 1000, 130049):
                    with self.subTest(mode=mode_name, variant=variant, size=size):
                        plain = os.urandom(size)
                        src, dst = self.write(plain, "plain"), self.path("enc")
                        self.core("encrypt", src, dst, "--mode", mode_name, "--kek", kek.hex(),
                                  "--id", "{0123ABCD-0000-1111-2222-333344445555}",
                                  "--name", "Raw key", *extra)
                        data = self.read(dst)
                        self.check_header(data[:4096], mode, size, variant,
                                          "{0123ABCD-0000-1111-2222-333344445555}", "Raw key")
                        opened = q.decrypt(data, kek=kek)
                        self.assertEqual(opened.plain, plain)
                        if variant == 5:
                            self.assertEqual(opened.header.argo.salt, salt)
                            self.assertEqual(opened.header.argo.memory_kib, 64)

    def test_hash_key_differs_per_file_and_from_stored_form(self):
        kek = os.urandom(32)
        src = self.write(b"same plain" * 100)
        keys = []
        for _ in range(2):
            dst = self.path("enc")
            self.core("encrypt", src, dst, "--kek", kek.hex(), "--id", "{X}", "--salt", "00" * 16,
                      "--argon", SMALL_ARGON_ARG)
            data = self.read(dst)
            o = q.decrypt(data, kek=kek)
            hkey = q.crypt_unit(o.dek, q.MODE_XTS, bytes(16), data[3496:3528], False)
            self.assertNotEqual(hkey, data[3496:3528])
            keys.append((hkey, data[168:200]))
        self.assertNotEqual(keys[0][0], keys[1][0])
        self.assertNotEqual(keys[0][1], keys[1][1])

    def test_system_argon2_parameters(self):
        """The one case with the programs' real Argon2 cost (256 MiB, 5 passes, 1 lane)."""
        plain = os.urandom(5000)
        src, dst = self.write(plain), self.path("enc")
        self.core("encrypt", src, dst, "--password", "correct horse")  # tool default: real cost
        data = self.read(dst)
        hdr = q.parse_header(data)
        self.assertEqual((hdr.argo.memory_kib, hdr.argo.iterations, hdr.argo.parallelism),
                         (262144, 5, 1))
        self.assertEqual(q.decrypt(data, password=b"correct horse").plain, plain)


class PythonFilesReadInCore(Base):
    """Files the Python implementation writes decrypt in the core."""

    def test_password_files_all_sizes_both_modes(self):
        for mode_name, mode in MODES.items():
            for size in SIZES:
                with self.subTest(mode=mode_name, size=size):
                    plain = os.urandom(size)
                    w = q.encrypt(plain, mode=mode, password="pässwörd".encode(), **SMALL_ARGON)
                    src, dst = self.write(w.data, "enc"), self.path("dec")
                    out = self.core("decrypt", src, dst, "--password", "pässwörd")
                    self.assertIn("callbacks=1", out)
                    self.assertEqual(self.read(dst), plain)

    def test_raw_kek_files(self):
        kek = os.urandom(32)
        for mode_name, mode in MODES.items():
            for salt in (None, os.urandom(16)):
                for size in (0, 513, 130049):
                    with self.subTest(mode=mode_name, hashed=salt is not None, size=size):
                        plain = os.urandom(size)
                        w = q.encrypt(plain, mode=mode, kek=kek, kek_id="{ABC}", kek_name="Ünïcode",
                                      salt=salt, **SMALL_ARGON)
                        src, dst = self.write(w.data, "enc"), self.path("dec")
                        out = self.core("decrypt", src, dst, "--kek", kek.hex(), "--id", "{ABC}")
                        self.assertIn("callbacks=0", out)
                        self.assertEqual(self.read(dst), plain)

    def test_older_header_forms(self):
        """Version 600 and variant 1 are read, never written; a version-600 variant-1 header's
        "0x" id is the hexadecimal dump of a GUID and is looked up in its braced form."""
        kek = os.urandom(32)
        legacy = "0x" + "000022F0" "0000" "0040" "8000" "00000000f022"
        braced = "{F0220000-0000-4000-8000-00000000f022}"
        cases = [  # version, variant, id in the file, id to look up, decrypts
            (600, 1, legacy, braced, True),
            (600, 1, legacy, legacy, False),
            (700, 1, legacy, legacy, True),
            (700, 1, legacy, braced, False),
            (600, 2, "{K}", "{K}", True),
            (600, 5, "{K}", "{K}", True),
        ]
        # A file whose key carries Argon2 parameters is always written with the hash: a header
        # with the record but another variant is refused in every version, by both readers.
        for version, variant in ((600, 1), (600, 2), (700, 1), (700, 2)):
            with self.subTest(version=version, variant=variant, argo=True):
                w = q.encrypt(os.urandom(777), password=b"pw", version=version, variant=variant,
                              **SMALL_ARGON)
                with self.assertRaises(q.IntegrityError):
                    q.decrypt(w.data, password=b"pw")
                src, dst = self.write(w.data, "enc"), self.path("dec")
                self.core_fails(errno.EILSEQ, "decrypt", src, dst, "--password", "pw")
                self.assertFalse(os.path.exists(dst))
                self.assertIn("damaged=1\n", self.core("info", src))
        for version, variant, file_id, lookup, ok in cases:
            with self.subTest(version=version, variant=variant, lookup=lookup):
                plain = os.urandom(777)
                w = q.encrypt(plain, kek=kek, kek_id=file_id, kek_name="old", version=version,
                              variant=variant)
                src, dst = self.write(w.data, "enc"), self.path("dec")
                args = ("decrypt", src, dst, "--kek", kek.hex(), "--id", lookup)
                if ok:
                    self.core(*args)
                    self.assertEqual(self.read(dst), plain)
                    info = self.core("info", src, "--kek", kek.hex(), "--id", lookup)
                    self.assertIn("id=%s\n" % lookup, info)
                    self.assertIn("kek_available=1\n", info)
                else:
                    self.core_fails(errno.ENOKEY, *args)
                if variant == 5:
                    self.decrypt_tampered(w.data, 4096 + 3, errno.EILSEQ, *args[3:])

    @unittest.skipUnless(can_act_as_another_user(), "acting as another user needs root and setpriv")
    def test_in_place_as_a_user_who_may_not_give_the_group(self):
        """A file whose group the user may not give (he is not a member of it) is replaced in
        place all the same: it takes the user's own group, which gets no access (the members of
        the user's group must not gain the access the old group had); the other bits stay."""
        # The other user may enter neither the build folder nor, perhaps, the temporary one: it
        # runs a copy of the tool, in a folder of its own beside that copy.
        copies = ReachableCopies()
        self.addCleanup(copies.close)
        tool = copies.add(TOOL)
        folder = os.path.join(copies.folder, "user")
        os.mkdir(folder, 0o700)
        os.chown(folder, NOBODY, NOBODY)
        kek, plain = os.urandom(32), os.urandom(3000)
        path = os.path.join(folder, "f")
        with open(path, "wb") as f:
            f.write(q.encrypt(plain, kek=kek, kek_id="{K}", kek_name="k").data)
        os.chown(path, NOBODY, 0)
        os.chmod(path, 0o664)
        p = subprocess.run(as_nobody([tool, "decrypt", path, path, "--kek", kek.hex(), "--id", "{K}"]),
                           capture_output=True, text=True, timeout=120, env=copies.environment(os.environ),
                           preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.read(path), plain)
        st = os.stat(path)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o604, NOBODY, NOBODY))
        self.assertEqual(os.listdir(folder), ["f"])

    def decrypt_tampered(self, data, pos, expected, *key_args):
        b = bytearray(data)
        b[pos] ^= 0x80
        src, dst = self.write(bytes(b), "enc"), self.path("dec")
        self.core_fails(expected, "decrypt", src, dst, *key_args)
        self.assertFalse(os.path.exists(dst))

    def test_file_info(self):
        w = q.encrypt(b"abc", mode=q.MODE_CBC, password=b"pw", kek_name="Derived_x@2020-01-01T00:00:00Z",
                      **SMALL_ARGON)
        src = self.write(w.data)
        out = self.core("info", src)
        self.assertIn("encrypted=1\n", out)
        self.assertIn("id=%s\n" % w.kek_id, out)
        self.assertIn("name=Derived_x@2020-01-01T00:00:00Z\n", out)
        for line in ("cipher=1", "mode=1", "supported=1", "kek_available=0",
                     "passphrase_derived=1", "callbacks=0"):
            self.assertIn(line + "\n", out)
        plain_src = self.write(b"x" * 5000)
        self.assertIn("encrypted=0\n", self.core("info", plain_src))


class CoreRefusals(Base):
    """Damaged or foreign files are refused by the core, and no output is left behind."""

    def setUp(self):
        super().setUp()
        self.plain = os.urandom(1000)
        self.w = q.encrypt(self.plain, password=b"right", **SMALL_ARGON)

    def decrypt_fails(self, data, expected_errno, password="right"):
        src, dst = self.write(data, "enc"), self.path("dec")
        self.core_fails(expected_errno, "decrypt", src, dst, "--password", password)
        self.assertFalse(os.path.exists(dst), "output left behind")
        self.assertEqual(self.read(src), data, "source changed")

    def flipped(self, pos, data=None):
        b = bytearray(self.w.data if data is None else data)
        b[pos] ^= 0x01
        return bytes(b)

    def test_tampering_is_refused_with_eilseq(self):
        cases = {
            "text at 0": 0,
            "base IV": 175,
            "ARGO record length (not read back)": 860,
            "encrypted hash key": 3500,
            "mac": 3530,
            "tail offset": 3568,
            "tail ciphertext, stored part": 3584 + 10,
            "tail ciphertext beyond the stored part": 3584 + 500,
            "first data byte": 4096,
            "stored partial sector": 4096 + 700,
            "last byte": 4096 + 999,
        }
        for what, pos in cases.items():
            with self.subTest(what=what):
                self.decrypt_fails(self.flipped(pos), errno.EILSEQ)

    def test_truncated_or_extended_file_is_refused(self):
        for what, data in {"one byte short": self.w.data[:-1],
                           "one sector short": self.w.data[:-512],
                           "one byte more": self.w.data + b"\0",
                           "one sector more": self.w.data + bytes(512)}.items():
            with self.subTest(what=what):
                self.decrypt_fails(data, errno.EILSEQ)

    def test_tampered_cbc_and_large_file(self):
        plain = os.urandom(130048 * 2 + 17)
        w = q.encrypt(plain, mode=q.MODE_CBC, password=b"right", **SMALL_ARGON)
        for pos in (4096 + 130048 + 3, len(w.data) - 1):
            with self.subTest(pos=pos):
                self.decrypt_fails(self.flipped(pos, w.data), errno.EILSEQ)

    def test_wrong_key_is_enokey(self):
        self.decrypt_fails(self.w.data, errno.ENOKEY, password="wrong")
        self.decrypt_fails(self.flipped(880), errno.ENOKEY)  # salt
        self.decrypt_fails(self.flipped(578), errno.ENOKEY)  # KEK checksum
        # a stored KEK under the file's id that is not the file's key, and no pass-phrase road
        src, dst = self.write(self.w.data, "enc"), self.path("dec")
        self.core_fails(errno.ENOKEY, "decrypt", src, dst, "--kek", os.urandom(32).hex(),
                        "--id", self.w.kek_id)
        self.assertFalse(os.path.exists(dst))
        # a raw-KEK file without Argon2 parameters cannot be opened with a password
        w2 = q.encrypt(b"z" * 10, kek=os.urandom(32), kek_id="{R}", kek_name="r")
        self.decrypt_fails(w2.data, errno.ENOKEY, password="anything")

    def test_wrapped_dek_damage_fails(self):
        self.decrypt_fails(self.flipped(505), None)

    def test_edited_header_is_damaged_by_both_readers(self):
        """A file that begins with the opening line is encrypted: an edited header field makes
        it damaged (EILSEQ, nothing written) in the core and in the independent reader alike;
        without the opening line an invalid header is a plain file to both."""
        edits = {
            "HASH marker": (3492, "<I", 0),
            "marker 16": (128, "<I", 17),
            "marker 32": (132, "<I", 31),
            "version": (136, "<I", 800),
            "variant": (140, "<I", 6),
            "size of the random area": (160, "<I", 0),
            "size of the DEK area": (164, "<I", 0),
            "DEK-info magic": (476, "<I", 0),
            "algorithm": (484, "<I", 0x20005),
            "tail record length": (3560, "<I", 0),
            "mode code": (144, "<I", 0),
            "DEK-info length": (472, "<I", 3),
            "lone high surrogate ending the id": (212 + 74, "<H", 0xD801),
            "lone low surrogate in the name": (586, "<H", 0xDFFF),
        }
        for what, (offset, fmt, value) in edits.items():
            with self.subTest(what=what):
                b = bytearray(self.w.data)
                struct.pack_into(fmt, b, offset, value)
                self.assertEqual(q.classify(bytes(b)), "damaged")
                self.decrypt_fails(bytes(b), errno.EILSEQ)
                src = self.write(bytes(b), "enc")
                self.assertIn("encrypted=1\n", self.core("info", src))
                self.assertIn("damaged=1\n", self.core("info", src))
                if not q.is_valid(bytes(b[:q.HEADER_SIZE])):
                    b[0:4] = b"VEXM"
                    self.assertEqual(q.classify(bytes(b)), "plain")
                    src, dst = self.write(bytes(b), "enc"), self.path("dec")
                    self.core("decrypt", src, dst, "--password", "right")
                    self.assertFalse(os.path.exists(dst))
                    self.assertIn("encrypted=0\n", self.core("info", src))


if __name__ == "__main__":
    unittest.main()
