#!/usr/bin/python3
"""The key commands /A, /L, /P and /R against the real key database."""
import os
import re
import signal
import subprocess
import unittest

from cli_harness import (CliTestCase, DE, EN, HEADER, PROGRAM, STRONG, WEAK, failure,
                         interrupt_when_read, key_row, limit_file_size, qelvox)

GUID = re.compile(r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")


class AddAndListTest(CliTestCase):
    def test_empty_list(self):
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n")
        self.assertRun(["/l"], DE["key_ring_empty"] + "\n", lang="de")

    def test_add_by_name_and_list_layout(self):
        self.assertRun(["/A", "Work", STRONG])
        rc, out = self.run_cli("/L")
        self.assertEqual(rc, 0)
        out = out.decode()
        self.assertTrue(out.startswith(HEADER["en"]))
        row = out[len(HEADER["en"]):]
        guid = row[42:80]
        self.assertRegex(guid, GUID)
        self.assertEqual(row, key_row("Work", guid))
        # The GUID starts under the word GUID of the header.
        self.assertEqual(out.split("\n")[2].index("GUID"), row.index("{"))
        self.assertRun(["/L"], HEADER["de"] + key_row("Work", guid), lang="de")

        # The same name again is refused before anything is asked.
        self.assertFails(["/A", "Work"], EN["error_key_with_name_already_exists"])
        self.assertFails(["/a", "Work", STRONG], DE["error_key_with_name_already_exists"],
                         lang="de")
        self.assertEqual(self.list_keys(), [("Work", guid)])

    def test_add_by_name_through_the_prompt_and_extra_argument(self):
        self.assertRun(["/A", "Typed"], b"Password: " + b"*" * len(STRONG),
                       stdin=STRONG.encode() + b"\n")
        self.assertRun(["/A", "Extra", STRONG, "ignored"])
        self.assertEqual([n for n, _ in self.list_keys()], ["Extra", "Typed"])

    def test_empty_names_and_control_characters_are_refused(self):
        for name in ("", "a\tb\x1b[31mred", "\r", "c1\u009b31m"):
            with self.subTest(name=name):
                self.assertFails(["/A", name, STRONG], EN["error_invalid_key_name"])
                self.assertFails(["/A", name], DE["error_invalid_key_name"], lang="de", stdin=b"")
        self.assertEqual(self.list_keys(), [])

    def test_names_from_file_headers_are_listed_escaped(self):
        """A key imported from a file made by someone else carries the header's name and id,
        which may hold control characters: the list shows them escaped, never raw."""
        name = "Derived_a\tb\x1b[31mred\u0085@2024-01-02T03:04:05Z"
        self.python_file("doc.qelvox", b"data", WEAK, kek_name=name, kek_id="{\x1b[2J}")
        self.assertRun(["/A", "/F", "doc.qelvox", WEAK])
        rc, out = self.run_cli("/L")
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), HEADER["en"] + key_row("a\\x09b\\x1B[31mred\\u0085", "{\\x1B[2J}"))
        self.assertNotIn(b"\x1b", out)

    def test_invisible_and_direction_changing_characters_are_refused(self):
        names = ("a\u202egnp.exe", "\u202aembed", "iso\u2066x\u2069", "mark\u200e\u200f",
                 "arabic\u061cmark", "zero\u200bwidth", "join\u200c\u200d", "word\u2060joiner",
                 "bom\ufeff", "line\u2028sep", "para\u2029sep")
        for name in names:
            with self.subTest(name=name):
                self.assertFails(["/A", name, STRONG], EN["error_invalid_key_name"])
                self.assertFails(["/A", name], DE["error_invalid_key_name"], lang="de", stdin=b"")
        self.assertEqual(self.list_keys(), [])

    def test_stored_format_characters_are_listed_escaped(self):
        """A right-to-left override in a name from a file's header would show "a<RLO>gnp.exe" as
        "aexe.png": the list shows every format character and separator escaped."""
        name = "Derived_a\u202egnp.exe\u200b\u2028@2024-01-02T03:04:05Z"
        self.python_file("doc.qelvox", b"data", WEAK, kek_name=name, kek_id="{\u2066id}")
        self.assertRun(["/A", "/F", "doc.qelvox", WEAK])
        rc, out = self.run_cli("/L")
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode(), HEADER["en"] + key_row("a\\u202Egnp.exe\\u200B\\u2028", "{\\u2066id}"))

    def test_list_pads_names_by_their_width_on_the_terminal(self):
        """Every GUID starts in the column of the header's GUID, whatever the name holds: letters
        of two bytes, East Asian wide characters that take two columns."""
        import unicodedata

        def width(text):
            return sum(2 if unicodedata.east_asian_width(c) in "WF" else 0 if unicodedata.combining(c) else 1
                       for c in text)

        names = ["Schl\u00fcssel f\u00fcr \u00c4rger", "\u9375\u306e\u540d\u524d", "Cafe\u0301", "Work"]
        guids = {name: self.import_key(name) for name in names}
        rc, out = self.run_cli("/L")
        self.assertEqual(rc, 0)
        text = out.decode()
        self.assertTrue(text.startswith(HEADER["en"]), text)
        header_column = width(HEADER["en"].splitlines()[2].split("GUID")[0])
        rows = text[len(HEADER["en"]):].splitlines()
        self.assertEqual(len(rows), len(names))
        for row in rows:
            name = next(n for n in names if row.startswith("  " + n + " "))
            with self.subTest(name=name):
                before = row[:row.index(guids[name])]
                self.assertEqual(width(before), header_column, row)

    def test_refused_pass_phrases_store_nothing(self):
        self.assertFails(["/A", "Work", WEAK], EN["weak_passphrase"])
        self.assertFails(["/A", "Work", ""], EN["need_passphrase"])
        self.assertRun(["/A", "Work"], b"Password: " + failure(EN["need_passphrase"]), 1, stdin=b"")
        self.assertFails(["/A", "Work", WEAK], DE["weak_passphrase"], lang="de")
        self.assertEqual(self.list_keys(), [])

    def test_add_key_of_a_file(self):
        written = self.python_file("doc.qelvox", b"data", WEAK, source_name="FromFile")
        # No strength rule for the key of a file.
        self.assertRun(["/A", "/F", "doc.qelvox", WEAK])
        self.assertEqual(self.list_keys(), [("FromFile", written.kek_id)])
        # Stored already: nothing asked, nothing printed.
        self.assertRun(["/a", "/f", "doc.qelvox"], stdin=b"")
        # The stored key opens the file without a pass-phrase.
        self.assertRun(["/D", "doc.qelvox", "/S"])
        self.assertEqual(self.read("doc"), b"data")

    def test_add_key_of_a_file_through_the_prompt(self):
        written = self.python_file("doc.qelvox", b"data", "typed-pw", source_name="Prompted")
        self.assertRun(["/A", "/F", "doc.qelvox"], b"Password: ********", stdin=b"typed-pw\n")
        self.assertEqual(self.list_keys(), [("Prompted", written.kek_id)])

    def test_add_key_of_a_file_failures(self):
        self.write("plain.txt", b"plain")
        self.python_file("doc.qelvox", b"data", "right")
        client = qelvox.encrypt(b"data", kek=os.urandom(32), kek_id="{00000000-1111-2222-3333-444444444444}",
                                kek_name="Derived_Client@2024-01-02T03:04:05Z")
        self.write("client.qelvox", client.data)
        cases = [
            (["/A", "/F", "missing.qelvox", "pw"], EN["cannot_find_file"], "en"),
            (["/A", "/F", "plain.txt", "pw"],
             EN["error_no_key_in_plain_file"] + " " + self.path("plain.txt"), "en"),
            (["/A", "/F", "plain.txt", "pw"],
             DE["error_no_key_in_plain_file"] + " " + self.path("plain.txt"), "de"),
            (["/A", "/F", "client.qelvox", "pw"],
             EN["error_kek_not_derived"] + " " + self.path("client.qelvox"), "en"),
            (["/A", "/F", "client.qelvox", "pw"],
             DE["error_kek_not_derived"] + " " + self.path("client.qelvox"), "de"),
            (["/A", "/F", "doc.qelvox", "wrong"],
             EN["adding_key_failed"] + " " + self.path("doc.qelvox"), "en"),
            (["/A", "/F", "doc.qelvox", "wrong"],
             DE["adding_key_failed"] + " " + self.path("doc.qelvox"), "de"),
            (["/A", "/F", "doc.qelvox", ""], EN["need_passphrase"], "en"),
            (["/A", "/F", "sock", "pw"],
             "%s %s (%s)" % (EN["adding_key_failed"], self.path("sock"), EN["not_regular_file"]), "en"),
            (["/A", "/F", "sock", "pw"],
             "%s %s (%s)" % (DE["adding_key_failed"], self.path("sock"), DE["not_regular_file"]), "de"),
        ]
        self.socket_file("sock")
        for args, message, lang in cases:
            with self.subTest(args=args, lang=lang):
                self.assertFails(args, message, lang=lang)
        self.assertEqual(self.list_keys(), [])
        self.assertEqual(sorted(os.listdir(self.work)),
                         ["client.qelvox", "doc.qelvox", "plain.txt", "sock"])
        # The import leaves no plain copy in the temporary folder.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_interrupted_import_stores_nothing(self):
        written = self.python_file("big.qelvox", os.urandom(64 << 20), "pw")
        proc = subprocess.Popen([PROGRAM, "/A", "/F", "big.qelvox", "pw"], env=self.env,
                                cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        interrupt_when_read(proc, 8 << 20, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(out, failure(EN["adding_key_failed"] + " " + self.path("big.qelvox")))
        self.assertEqual((proc.returncode, err), (1, b""))
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(os.listdir(self.work), ["big.qelvox"])
        self.assertEqual(self.read("big.qelvox"), written.data)
        self.assertEqual(self.list_keys(), [])

    def test_import_writes_no_plain_copy(self):
        # No file may grow beyond 1 MiB: enough for the key database, not for a plain copy of
        # the 4 MiB file.
        written = self.python_file("big.qelvox", os.urandom(4 << 20), "pw", source_name="Big")
        self.assertRun(["/A", "/F", "big.qelvox", "pw"], preexec_fn=limit_file_size(1 << 20))
        self.assertEqual(self.list_keys(), [("Big", written.kek_id)])
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual(os.listdir(self.work), ["big.qelvox"])

    def test_long_and_odd_names_in_the_list(self):
        long_name = "N" * 45
        for name, stored in ((long_name, None), ("x", "plain name without marks"),
                             ("y", "Derived_a@b_c@2024-01-02T03:04:05Z")):
            written = qelvox.encrypt(b"d", password=b"pw", source_name=name,
                                     kek_name=stored)
            self.write(name + ".qelvox", written.data)
            self.assertRun(["/A", "/F", name + ".qelvox", "pw"])
        rc, out = self.run_cli("/L")
        text = out.decode()
        self.assertIn("  " + long_name + "  {", text)  # written whole, shifting the GUID
        self.assertIn("\n  plain name without marks" + " " * 14 + "  {", text)
        self.assertIn("\n  a@b_c" + " " * 33 + "  {", text)


class PurgeAndRenameTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.guids = {}
        for name in ("Work", "Home"):
            written = self.python_file(name + ".qelvox", b"d", "pw-" + name, source_name=name)
            self.assertRun(["/A", "/F", name + ".qelvox", "pw-" + name])
            self.guids[name] = written.kek_id

    def test_purge_by_name_and_guid(self):
        self.assertRun(["/P", "/N", "Work"])
        self.assertEqual(self.list_keys(), [("Home", self.guids["Home"])])
        self.assertFails(["/P", "/N", "Work"], EN["error_specified_key_not_found"] + "\n")
        self.assertFails(["/P", "/G", self.guids["Work"]], EN["error_specified_key_not_found"])
        self.assertFails(["/P", "/G", self.guids["Home"][1:-1]], EN["error_specified_key_not_found"])
        self.assertFails(["/p", "/g", "{nothing}"], DE["error_specified_key_not_found"], lang="de")
        # GUIDs match without regard to case.
        self.assertRun(["/p", "/g", self.guids["Home"].lower()])
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n")

    def test_several_keys_with_one_name(self):
        later = qelvox.encrypt(b"d", password=b"pw2", kek_name="Derived_Work@2030-01-01T00:00:00Z")
        self.write("later.qelvox", later.data)
        self.assertRun(["/A", "/F", "later.qelvox", "pw2"])
        guids = [self.guids["Work"], later.kek_id]
        message = EN["error_multiple_keys_with_same_name"] + "\n" + "".join("  %s\n" % g for g in guids)
        self.assertFails(["/P", "/N", "Work"], message)
        self.assertFails(["/R", "/N", "Work", "New"], message)
        self.write("x.txt", b"x")
        self.assertFails(["/E", "x.txt", "/N", "Work"], message)
        self.assertEqual(len(self.list_keys()), 3)
        self.assertEqual(os.listdir(self.work).count("x.txt.qelvox"), 0)

    def test_rename(self):
        self.assertRun(["/R", "/N", "Work", "Office"])
        self.assertEqual(sorted(self.list_keys()),
                         sorted([("Office", self.guids["Work"]), ("Home", self.guids["Home"])]))
        self.assertFails(["/R", "/N", "Work", "Again"], EN["error_specified_key_not_found"] + "\n")
        self.assertRun(["/r", "/g", self.guids["Home"].lower(), "Work"])
        self.assertEqual(self.guid_of("Work"), self.guids["Home"])
        self.assertFails(["/R", "/G", "{nothing}", "X"], EN["error_specified_key_not_found"])
        # A name over the length limit of stored names.
        self.assertFails(["/R", "/N", "Work", "L" * 100], EN["rename_key_failed"])
        self.assertFails(["/R", "/N", "Work", "L" * 100], DE["rename_key_failed"], lang="de")
        self.assertRun(["/R", "/N", "Work", "L" * 30])
        self.assertEqual(self.guid_of("L" * 30), self.guids["Home"])

    def test_database_that_cannot_be_written(self):
        # Reading works; every change fails because no file may grow, and says so in the system's
        # words (EFBIG has no text of the program's own).
        no_writes = limit_file_size(0)
        too_large = {"en": " (File too large)", "de": " (Die Datei ist zu groß)"}
        self.assertFails(["/P", "/N", "Work"], EN["purge_key_failed"] + too_large["en"], preexec_fn=no_writes)
        self.assertFails(["/P", "/G", self.guids["Home"]], DE["purge_key_failed"] + too_large["de"], lang="de",
                         preexec_fn=no_writes)
        self.assertFails(["/R", "/N", "Work", "New"], EN["rename_key_failed"] + too_large["en"],
                         preexec_fn=no_writes)
        self.assertFails(["/A", "New", STRONG], EN["adding_key_failed"] + " New" + too_large["en"],
                         preexec_fn=no_writes)
        self.assertFails(["/A", "Neu", STRONG], DE["adding_key_failed"] + " Neu" + too_large["de"], lang="de",
                         preexec_fn=no_writes)
        other = self.python_file("other.qelvox", b"d", "pw3")
        self.assertFails(["/A", "/F", "other.qelvox", "pw3"],
                         EN["adding_key_failed"] + " " + self.path("other.qelvox") + too_large["en"],
                         preexec_fn=no_writes)
        self.assertEqual(sorted(self.list_keys()),
                         sorted([("Work", self.guids["Work"]), ("Home", self.guids["Home"])]))
        self.assertNotIn(other.kek_id, [g for _, g in self.list_keys()])

    def test_rename_to_an_empty_name_or_control_characters_is_refused(self):
        for name in ("", "a\tb\x1b[31mred", "line\n", "del\x7f", "c1\u0085"):
            with self.subTest(name=name):
                self.assertFails(["/R", "/G", self.guids["Home"], name], EN["error_invalid_key_name"])
                self.assertFails(["/R", "/N", "Home", name], DE["error_invalid_key_name"], lang="de")
        self.assertEqual(sorted(self.list_keys()),
                         sorted([("Work", self.guids["Work"]), ("Home", self.guids["Home"])]))
        # Other characters are names like any other.
        self.assertRun(["/R", "/N", "Home", "Zuhause \u00e9t\u00e9 \u2603"])
        self.assertRun(["/R", "/N", "Zuhause \u00e9t\u00e9 \u2603", "Home2"])
        self.assertEqual(self.guid_of("Home2"), self.guids["Home"])


if __name__ == "__main__":
    unittest.main()
