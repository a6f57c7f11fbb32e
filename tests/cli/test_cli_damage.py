#!/usr/bin/python3
"""Damaged encrypted files: headers rewritten to switch the integrity check off, and files cut
short before the end of their header. Each is refused by /D, /A /F and /E with the tamper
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
