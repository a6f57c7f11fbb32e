#!/usr/bin/python3
"""The decrypt command /D: output names, the stored-key and pass-phrase roads, silent mode, the
client format, damaged files and interrupted runs."""
import os
import signal
import struct
import subprocess
import time
import unittest

from cli_harness import (CliTestCase, DE, EN, PROGRAM, failure, interrupt_when_writing,
                         limit_file_size, qelvox)

PLAIN = b"report contents\n" * 100


class DecryptWithPassphraseTest(CliTestCase):
    def test_output_names(self):
        cases = [
            ("report.pdf.qelvox", "report.pdf"),
            ("report.pdf", "report.pdf.decrypted"),
            ("report.pdf (1).qelvox", "report.pdf"),
            ("archive.tar.gz.qelvox", "archive.tar.gz"),
            ("report.pdf.QELVOX", "report.pdf.QELVOX.decrypted"),
            ("tmp.AbC/report.qelvox", "tmp.AbC/report"),    # dots in folders never count
            ("v1.2/notes.qelvox", "v1.2/notes"),
            ("a.b/plain", "a.b/plain.decrypted"),
        ]
        for encrypted, plain in cases:
            with self.subTest(encrypted=encrypted):
                self.python_file(encrypted, PLAIN, "pw")
                self.assertRun(["/D", encrypted, "pw"])
                self.assertEqual(self.read(plain), PLAIN)
                self.assertTrue(os.path.exists(self.path(encrypted)))
                os.remove(self.path(plain))
                os.remove(self.path(encrypted))
        # Decrypting with a pass-phrase stores no key.
        self.assertEqual(self.list_keys(), [])

    def test_wrong_or_missing_pass_phrase(self):
        self.python_file("report.pdf.qelvox", PLAIN, "right")
        path = self.path("report.pdf.qelvox")
        self.assertFails(["/D", "report.pdf.qelvox", "wrong"], EN["decrypt_failed"] + " " + path)
        self.assertFails(["/D", "report.pdf.qelvox", "wrong"], DE["decrypt_failed"] + " " + path,
                         lang="de")
        self.assertFails(["/D", "report.pdf.qelvox", ""], EN["need_passphrase"])
        self.assertFails(["/D", "report.pdf.qelvox", "/S"], EN["error_key_not_available"])
        self.assertFails(["/D", "report.pdf.qelvox", "/s"], DE["error_key_not_available"],
                         lang="de")
        self.assertEqual(os.listdir(self.work), ["report.pdf.qelvox"])
        # The strength rule does not apply to decryption.
        self.python_file("weak.qelvox", PLAIN, "abcdefgh")
        self.assertRun(["/D", "weak.qelvox", "abcdefgh"])
        self.assertEqual(self.read("weak"), PLAIN)

    def test_file_checks(self):
        self.write("plain.txt", b"not encrypted")
        self.write("empty.txt", b"")
        self.python_file("r.qelvox", PLAIN, "pw")
        self.write("r", b"already here")
        os.symlink("gone", self.path("s"))
        self.python_file("s.qelvox", PLAIN, "pw")
        cases = [
            (["/D", "missing.qelvox", "pw"], EN["cannot_find_file"], "en"),
            (["/D", "missing.qelvox"], DE["cannot_find_file"], "de"),
            (["/D", "plain.txt", "pw"], EN["already_plain"] + " " + self.path("plain.txt"), "en"),
            (["/D", "empty.txt"], DE["already_plain"] + " " + self.path("empty.txt"), "de"),
            (["/D", "r.qelvox", "pw"], EN["output_file_exists"], "en"),
            (["/D", "r.qelvox", "pw"], DE["output_file_exists"], "de"),
            (["/D", "s.qelvox", "pw"], EN["output_file_exists"], "en"),  # a dangling link
            (["/D", "sock"], "%s %s (%s)" % (EN["decrypt_failed"], self.path("sock"), EN["not_regular_file"]), "en"),
            (["/D", "sock", "/S"], "%s %s (%s)" % (DE["decrypt_failed"], self.path("sock"), DE["not_regular_file"]),
             "de"),
        ]
        self.socket_file("sock")
        for args, message, lang in cases:
            with self.subTest(args=args, lang=lang):
                self.assertFails(args, message, lang=lang)
        self.assertEqual(self.read("r"), b"already here")
        self.assertEqual(os.readlink(self.path("s")), "gone")
        self.assertFalse(os.path.exists(self.path("gone")))
        self.assertEqual(sorted(os.listdir(self.work)),
                         ["empty.txt", "plain.txt", "r", "r.qelvox", "s", "s.qelvox", "sock"])

    def test_failure_midway_leaves_no_partial_plain_text(self):
        big = os.urandom(3 << 20)
        written = self.python_file("big.qelvox", big, "pw")
        # The reason is the system's own text: it is not one of the reasons with a text of
        # their own.
        self.assertFails(["/D", "big.qelvox", "pw"],
                         EN["decrypt_failed"] + " " + self.path("big.qelvox") + " (File too large)",
                         preexec_fn=limit_file_size(1 << 20))
        self.assertEqual(os.listdir(self.work), ["big.qelvox"])
        self.assertEqual(self.read("big.qelvox"), written.data)

    def test_interrupt_cancels_and_leaves_nothing(self):
        big = os.urandom(64 << 20)
        written = self.python_file("big.qelvox", big, "pw")
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                proc = subprocess.Popen([PROGRAM, "/D", "big.qelvox", "pw"], env=self.env,
                                        cwd=self.work, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                interrupt_when_writing(proc, self.work, {"big.qelvox"}, sig)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(out, failure(EN["decrypt_failed"] + " " + self.path("big.qelvox")))
                self.assertEqual((proc.returncode, err), (1, b""))
                self.assertEqual(os.listdir(self.work), ["big.qelvox"])
                self.assertEqual(self.read("big.qelvox"), written.data)


def interrupt_when_deriving(proc, sig, resident=200 << 20):
    """Sends sig once the program holds more than resident bytes of memory: the key derivation
    of a costly header has begun."""
    deadline = time.monotonic() + 60
    while proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                rss = int(next(line for line in f if line.startswith("VmRSS:")).split()[1]) << 10
        except (OSError, StopIteration):
            rss = 0
        if rss > resident:
            break
        if time.monotonic() > deadline:
            raise AssertionError("the derivation never began")
        time.sleep(0.01)
    proc.send_signal(sig)


class InterruptedDerivationTest(CliTestCase):
    def test_interrupt_ends_a_costly_key_derivation_promptly(self):
        """Argon2 with the most a header may ask for (1 GiB, 16 passes) runs for many seconds;
        an interrupt ends the program at once, cleanly, with nothing written."""
        written = self.python_file("costly.qelvox", PLAIN, "pw")
        data = bytearray(written.data)
        struct.pack_into("<IH", data, qelvox.OFF_ARGO + 10, 1048576, 16)
        self.write("costly.qelvox", bytes(data))
        path = self.path("costly.qelvox")
        for args, message in ((["/D", "costly.qelvox", "pw"], EN["decrypt_failed"] + " " + path),
                              (["/A", "/F", "costly.qelvox", "pw"], EN["adding_key_failed"] + " " + path)):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(args=args, signal=sig):
                    proc = subprocess.Popen([PROGRAM] + args, env=self.env, cwd=self.work,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        interrupt_when_deriving(proc, sig)
                        out, err = proc.communicate(timeout=10)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.communicate()
                    self.assertEqual(out, failure(message))
                    self.assertEqual((proc.returncode, err), (1, b""))
                    self.assertEqual(os.listdir(self.work), ["costly.qelvox"])
                    self.assertEqual(self.read("costly.qelvox"), bytes(data))
        self.assertEqual(self.list_keys(), [])


class DecryptWithStoredKeyTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.written = self.python_file("report.pdf.qelvox", PLAIN, "Stored-pw1", source_name="Rep")
        self.assertRun(["/A", "/F", "report.pdf.qelvox", "Stored-pw1"])

    def test_stored_key_needs_no_pass_phrase(self):
        for extra in ([], ["/S"], ["/s"], ["wrong"], [""]):
            with self.subTest(extra=extra):
                self.assertRun(["/D", "report.pdf.qelvox"] + extra)
                self.assertEqual(self.read("report.pdf"), PLAIN)
                os.remove(self.path("report.pdf"))
        self.assertEqual(self.read("report.pdf.qelvox"), self.written.data)

    def test_client_format_file_is_decrypted_in_place(self):
        guid = self.guid_of("Rep")
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", "/G", guid, "/X"])
        self.write("doc.txt.decrypted", b"no check for the client format")
        self.assertRun(["/D", "doc.txt"])
        self.assertEqual(self.read("doc.txt"), PLAIN)
        self.assertEqual(self.read("doc.txt.decrypted"), b"no check for the client format")

    def test_client_format_without_its_key(self):
        guid = self.guid_of("Rep")
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", "/G", guid, "/X"])
        encrypted = self.read("doc.txt")
        self.assertRun(["/P", "/G", guid])
        self.assertFails(["/D", "doc.txt", "/S"], EN["error_key_not_available"])
        self.assertFails(["/D", "doc.txt", "Stored-pw1"], EN["decrypt_failed"] + " " + self.path("doc.txt"))
        self.assertEqual(self.read("doc.txt"), encrypted)
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt", "report.pdf.qelvox"])

    def test_same_guid_other_key_falls_back_to_the_pass_phrase(self):
        # Keys derived within the same second share their GUID: a file whose header names the
        # stored key's GUID but whose key comes from another pass-phrase.
        other = qelvox.encrypt(b"other file\n", password=b"Other-pw2",
                               kek_id=self.written.kek_id, kek_name=self.written.kek_name)
        self.write("other.qelvox", other.data)
        self.assertFails(["/D", "other.qelvox", "/S"],
                         EN["decrypt_failed"] + " " + self.path("other.qelvox"))
        self.assertFails(["/D", "other.qelvox", "wrong"],
                         EN["decrypt_failed"] + " " + self.path("other.qelvox"))
        self.assertFalse(os.path.exists(self.path("other")))
        self.assertRun(["/D", "other.qelvox"], b"Password: *********", stdin=b"Other-pw2\n")
        self.assertEqual(self.read("other"), b"other file\n")


if __name__ == "__main__":
    unittest.main()
