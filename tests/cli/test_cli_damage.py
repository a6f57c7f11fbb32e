#!/usr/bin/python3
"""Damaged encrypted files: headers rewritten to switch the integrity check off, headers with an
edited field or a key id or name that is not UTF-16, and files cut short before the end of
their header. Each is refused by /D, /A /F and /E with the tamper
message, writes nothing and leaves the file as it was."""
import os
import struct
import unittest

from cli_harness import DE, EN, CliTestCase, qelvox

PLAIN = b"quarterly figures\n" * 400
TAMPERED = {"en": "The encrypted file has been tampered with.",
            "de": "Die verschlüsselte Datei wurde verändert."}


def rewritten(data, version, variant, flip=5096):
    """The file with its version and variant replaced and, unless flip is None, one byte of its
    data flipped."""
    b = bytearray(data)
    struct.pack_into("<II", b, qelvox.OFF_VERSION, version, variant)
    if flip is not None:
        b[flip] ^= 0x01
    return bytes(b)


class DamagedFileTest(CliTestCase):
    def assertRefused(self, args, name, lang="en"):
        before = self.read(name)
        listing = sorted(os.listdir(self.work))
        self.assertFails(args, TAMPERED[lang], lang=lang)
        self.assertEqual(self.read(name), before)
        self.assertEqual(sorted(os.listdir(self.work)), listing)

    def test_integrity_check_cannot_be_switched_off_in_the_header(self):
        written = self.python_file("f.bin.qelvox", PLAIN, "Passw0rd!x")
        # The rewritten files, and the same rewriting without damage to the data: a header
        # that carries the password record without the hash is refused in every version.
        for version, variant in ((600, 2), (600, 1), (700, 2), (700, 1)):
            for flip in (5096, None):
                with self.subTest(version=version, variant=variant, flip=flip):
                    self.write("f.bin.qelvox", rewritten(written.data, version, variant, flip))
                    self.assertRefused(["/D", "f.bin.qelvox", "Passw0rd!x"], "f.bin.qelvox")
                    self.assertRefused(["/A", "/F", "f.bin.qelvox", "Passw0rd!x"], "f.bin.qelvox",
                                       lang="de")
        self.assertEqual(self.list_keys(), [])
        # The untouched file still opens.
        self.write("f.bin.qelvox", written.data)
        self.assertRun(["/D", "f.bin.qelvox", "Passw0rd!x"])
        self.assertEqual(self.read("f.bin"), PLAIN)

    def test_standard_file_under_a_stored_key(self):
        guid = self.import_key("Work")
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", "/N", "Work"])
        good = self.read("doc.txt.qelvox")
        self.assertEqual(self.header("doc.txt.qelvox").variant, 5)
        for version, variant in ((600, 2), (600, 1), (700, 1)):
            with self.subTest(version=version, variant=variant):
                self.write("doc.txt.qelvox", rewritten(good, version, variant))
                self.assertRefused(["/D", "doc.txt.qelvox", "/S"], "doc.txt.qelvox")
        self.write("doc.txt.qelvox", good)
        os.remove(self.path("doc.txt"))
        self.assertRun(["/D", "doc.txt.qelvox", "/S"])
        self.assertEqual(self.read("doc.txt"), PLAIN)
        self.assertEqual(self.guid_of("Work"), guid)

    def test_damaged_data_of_a_hashed_file(self):
        written = self.python_file("t.qelvox", PLAIN, "pw")
        for offset in (qelvox.HEADER_SIZE + 10, len(written.data) - 1):
            with self.subTest(offset=offset):
                data = bytearray(written.data)
                data[offset] ^= 0x01
                self.write("t.qelvox", bytes(data))
                self.assertRefused(["/D", "t.qelvox", "pw"], "t.qelvox")

    def test_client_format_file_has_no_check(self):
        """What remains by the format's design: a client-format file carries no integrity hash,
        so damage to its data is not detected."""
        self.import_key("Work")
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"])
        data = bytearray(self.read("doc.txt"))
        self.assertEqual(qelvox.parse_header(bytes(data)).variant, 2)
        data[5096] ^= 0x01
        self.write("doc.txt", bytes(data))
        self.assertRun(["/D", "doc.txt"])
        plain = self.read("doc.txt")
        self.assertEqual(len(plain), len(PLAIN))
        self.assertNotEqual(plain, PLAIN)

    def test_edited_header_field_is_a_damaged_encrypted_file(self):
        """A full-length file that begins with the header's opening line is an encrypted file:
        with any header field edited it is damaged, never plain, never encrypted again."""
        written = self.python_file("whole.qelvox", PLAIN, "pw")
        edits = {
            "marker 16": (128, "<I", 0),
            "marker 32": (132, "<I", 16),
            "version": (136, "<I", 701),
            "variant": (140, "<I", 0),
            "mode code": (144, "<I", 2),
            "size of the random area": (160, "<I", 64),
            "size of the DEK area": (164, "<I", 0),
            "DEK-info length": (472, "<I", 200),
            "DEK-info magic": (476, "<I", 0x77FF22CC),
            "algorithm": (484, "<I", 0x2000D),
            "block length": (492, "<I", 256),
            "HASH marker": (3492, "<4s", b"HASh"),
            "tail record length": (3560, "<I", 65),
            "tail padding": (3576, "<I", 4096),
        }
        for what, (offset, fmt, value) in edits.items():
            with self.subTest(what=what):
                data = bytearray(written.data)
                struct.pack_into(fmt, data, offset, value)
                self.assertEqual(qelvox.classify(bytes(data)), "damaged")
                self.write("f.qelvox", bytes(data))
                self.assertRefused(["/D", "f.qelvox", "pw"], "f.qelvox")
                self.assertRefused(["/D", "f.qelvox", "/S"], "f.qelvox", lang="de")
                self.assertRefused(["/A", "/F", "f.qelvox", "pw"], "f.qelvox")
                self.assertRefused(["/E", "f.qelvox", "Passw0rd!x"], "f.qelvox")
                self.assertRefused(["/E", "f.qelvox", "Passw0rd!x"], "f.qelvox", lang="de")
        self.assertEqual(self.list_keys(), [])
        # The same bytes without the opening line are a plain file.
        data = bytearray(written.data)
        struct.pack_into("<I", data, 128, 0)
        data[0] ^= 0x20
        self.assertEqual(qelvox.classify(bytes(data)), "plain")
        self.write("f.qelvox", bytes(data))
        self.assertFails(["/D", "f.qelvox", "pw"], EN["already_plain"] + " " + self.path("f.qelvox"))

    def test_key_id_or_name_that_is_not_utf16_is_a_damaged_file(self):
        """A header whose key id or name holds a lone surrogate: the tamper message, not a
        silent exit."""
        written = self.python_file("whole.qelvox", PLAIN, "pw")
        edits = {
            "lone low surrogate in the id": (qelvox.OFF_KEK_ID + 2, 0xDC00),
            "high surrogate ending the id": (qelvox.OFF_KEK_ID + 74, 0xD800),
            "lone high surrogate in the name": (qelvox.OFF_KEK_NAME, 0xDBFF),
            "lone low surrogate in the name": (qelvox.OFF_KEK_NAME + 4, 0xDFFF),
        }
        for what, (offset, unit) in edits.items():
            with self.subTest(what=what):
                data = bytearray(written.data)
                struct.pack_into("<H", data, offset, unit)
                self.assertEqual(qelvox.classify(bytes(data)), "damaged")
                self.write("f.qelvox", bytes(data))
                self.assertRefused(["/D", "f.qelvox", "pw"], "f.qelvox")
                self.assertRefused(["/D", "f.qelvox"], "f.qelvox", lang="de")
                self.assertRefused(["/A", "/F", "f.qelvox", "pw"], "f.qelvox")
                self.assertRefused(["/E", "f.qelvox", "Passw0rd!x"], "f.qelvox")
        self.assertEqual(self.list_keys(), [])

    def test_argon2_parameters_beyond_the_bounds_are_refused_as_damage(self):
        """A header cannot demand unbounded work: more than 1 GiB, 16 passes or 8 lanes is
        refused before any derivation, as damage."""
        written = self.python_file("whole.qelvox", PLAIN, "pw")
        argo = qelvox.OFF_ARGO
        edits = {
            "memory above 1 GiB": (argo + 10, "<I", 1048577),
            "memory of 4 GiB": (argo + 10, "<I", 4194304),
            "17 passes": (argo + 14, "<H", 17),
            "9 lanes": (argo + 16, "<H", 9),
        }
        for what, (offset, fmt, value) in edits.items():
            with self.subTest(what=what):
                data = bytearray(written.data)
                struct.pack_into(fmt, data, offset, value)
                self.write("f.qelvox", bytes(data))
                self.assertRefused(["/D", "f.qelvox", "pw"], "f.qelvox")
                self.assertRefused(["/D", "f.qelvox", "pw"], "f.qelvox", lang="de")
                self.assertRefused(["/A", "/F", "f.qelvox", "pw"], "f.qelvox")
        self.assertEqual(self.list_keys(), [])

    def test_file_cut_short_is_a_damaged_encrypted_file(self):
        written = self.python_file("whole.qelvox", PLAIN, "pw")
        for length in (4095, 2048, 512, 37):
            with self.subTest(length=length):
                self.write("cut.qelvox", written.data[:length])
                self.assertRefused(["/D", "cut.qelvox", "pw"], "cut.qelvox")
                self.assertRefused(["/D", "cut.qelvox"], "cut.qelvox", lang="de")
                self.assertRefused(["/A", "/F", "cut.qelvox", "pw"], "cut.qelvox")
                self.assertRefused(["/E", "cut.qelvox", "Passw0rd!x"], "cut.qelvox")
        # Shorter than the header's opening line, the file is taken for a plain one.
        self.write("cut.qelvox", written.data[:36])
        self.assertFails(["/D", "cut.qelvox", "pw"],
                         EN["already_plain"] + " " + self.path("cut.qelvox"))
        self.assertFails(["/D", "cut.qelvox", "pw"],
                         DE["already_plain"] + " " + self.path("cut.qelvox"), lang="de")


if __name__ == "__main__":
    unittest.main()
