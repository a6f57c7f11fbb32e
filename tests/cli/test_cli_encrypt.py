#!/usr/bin/python3
"""The encrypt command /E: the pass-phrase road, stored keys by name and GUID, the in-place
client format, and what failures leave behind."""
import os
import signal
import subprocess
import time
import unittest

from cli_harness import (CliTestCase, DE, EN, PROGRAM, STRONG, WEAK, failure,
                         interrupt_when_writing, limit_file_size, qelvox)

PLAIN = bytes(range(256)) * 9 + b"tail"  # not a whole number of sectors


class EncryptWithPassphraseTest(CliTestCase):
    def test_encrypts_next_to_the_plain_file_and_opens_again(self):
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", STRONG])
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt", "doc.txt.qelvox"])
        self.assertEqual(self.read("doc.txt"), PLAIN)

        # The independent reader opens it with the pass-phrase alone.
        data = self.read("doc.txt.qelvox")
        header = qelvox.parse_header(data)
        self.assertEqual(header.variant, 5)
        self.assertEqual(header.mode, qelvox.MODE_XTS)
        self.assertTrue(header.kek_name.startswith("Derived_local@"), header.kek_name)
        argo = header.argo
        self.assertEqual((argo.key_length, argo.argon2_type, argo.version, argo.memory_kib,
                          argo.iterations, argo.parallelism, len(argo.salt)),
                         (32, 2, 19, 262144, 5, 1, 16))
        self.assertEqual(qelvox.decrypt(data, password=STRONG.encode()).plain, PLAIN)

        # A second call stops before asking for anything; the key was not stored.
        self.assertFails(["/E", "doc.txt"], EN["output_file_exists"])
        self.assertEqual(self.list_keys(), [])

        # And the program decrypts it again with the pass-phrase.
        os.remove(self.path("doc.txt"))
        self.assertRun(["/D", "doc.txt.qelvox", STRONG])
        self.assertEqual(self.read("doc.txt"), PLAIN)

    def test_pass_phrase_is_not_left_in_the_process_list(self):
        self.write("big.bin", os.urandom(1 << 20))
        proc = subprocess.Popen([PROGRAM, "/E", "big.bin", STRONG], env=self.env, cwd=self.work,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The argument is overwritten when the command is built; the key derivation that
            # follows keeps the process alive long enough to look at its argument list again.
            cleared = None
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                        cmdline = f.read()
                except OSError:
                    break
                if proc.poll() is not None:
                    break
                if b"big.bin" in cmdline and STRONG.encode() not in cmdline:
                    cleared = cmdline
                    break
                time.sleep(0.01)
        finally:
            out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out, err), (0, b"", b""))
        self.assertIsNotNone(cleared, "the pass-phrase stayed in the argument list")
        self.assertIn(b"big.bin", cleared)
        self.assertEqual(qelvox.parse_header(self.read("big.bin.qelvox")).variant, 5)

    def test_refused_pass_phrases_write_nothing(self):
        self.write("doc.txt", PLAIN)
        cases = [
            (["/E", "doc.txt", WEAK], EN["weak_passphrase"]),
            (["/E", "doc.txt", "/X"], EN["weak_passphrase"]),      # four arguments: a pass-phrase
            (["/E", "doc.txt", "/N"], EN["weak_passphrase"]),
            (["/E", "doc.txt", "Abcdef1"], EN["weak_passphrase"]),  # seven bytes
            (["/E", "doc.txt", ""], EN["need_passphrase"]),        # no prompt for an empty one
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertFails(args, message)
                self.assertEqual(os.listdir(self.work), ["doc.txt"])
        self.assertFails(["/E", "doc.txt", WEAK], DE["weak_passphrase"], lang="de")

    def test_file_checks_come_first(self):
        os.mkdir(self.path("sub"))
        enc = self.python_file("sub/done.qelvox", b"x", "pw")
        self.write("doc.txt", PLAIN)
        self.assertFails(["/E", "missing.txt", STRONG], EN["cannot_find_file"])
        self.assertFails(["/E", "sub/done.qelvox", STRONG],
                         EN["already_encrypted"] + " " + self.path("sub", "done.qelvox"))
        self.assertFails(["/E", "done.qelvox"], DE["already_encrypted"] + " " +
                         self.path("sub", "done.qelvox"), lang="de", cwd=self.path("sub"))
        # The absolute form of a name is kept as given: no normalisation of "..".
        self.assertFails(["/E", "sub/../sub/done.qelvox"],
                         EN["already_encrypted"] + " " + self.work + "/sub/../sub/done.qelvox")
        self.assertFails(["/E", "missing.txt"], DE["cannot_find_file"], lang="de")
        sock = self.socket_file("sock")
        self.assertFails(["/E", "sock", STRONG], "%s %s (%s)" % (EN["encrypt_failed"], sock, EN["not_regular_file"]))
        self.assertFails(["/E", "sock", STRONG], "%s %s (%s)" % (DE["encrypt_failed"], sock, DE["not_regular_file"]),
                         lang="de")
        self.assertEqual(self.read("sub/done.qelvox"), enc.data)

    def test_output_name_taken_by_a_link_counts_as_existing(self):
        self.write("doc.txt", PLAIN)
        os.symlink("nowhere", self.path("doc.txt.qelvox"))
        self.assertFails(["/E", "doc.txt", STRONG], EN["output_file_exists"])
        self.assertFails(["/E", "doc.txt", STRONG], DE["output_file_exists"], lang="de")
        self.assertEqual(os.readlink(self.path("doc.txt.qelvox")), "nowhere")
        self.assertFalse(os.path.exists(self.path("nowhere")))

    def test_unwritable_destination_fails_with_the_input_path(self):
        os.mkdir(self.path("ro"))
        self.write("ro/doc.txt", PLAIN)
        os.chmod(self.path("ro"), 0o500)
        self.addCleanup(os.chmod, self.path("ro"), 0o700)
        if os.access(self.path("ro"), os.W_OK):
            # Running as root: take the write right away through a file-size limit instead.
            self.assertFails(["/E", "ro/doc.txt", STRONG],
                             EN["encrypt_failed"] + " " + self.path("ro", "doc.txt") + " (File too large)",
                             preexec_fn=limit_file_size(0))
        else:
            self.assertFails(["/E", "ro/doc.txt", STRONG],
                             EN["encrypt_failed"] + " " + self.path("ro", "doc.txt") + " (permission denied)")
            self.assertFails(["/E", "ro/doc.txt", STRONG],
                             DE["encrypt_failed"] + " " + self.path("ro", "doc.txt") + " (keine Berechtigung)",
                             lang="de")
        self.assertEqual(os.listdir(self.path("ro")), ["doc.txt"])
        self.assertEqual(self.read("ro/doc.txt"), PLAIN)

    def test_interrupt_cancels_and_leaves_nothing(self):
        big = os.urandom(64 << 20)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                self.write("big.bin", big)
                proc = subprocess.Popen([PROGRAM, "/E", "big.bin", STRONG], env=self.env,
                                        cwd=self.work, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                interrupt_when_writing(proc, self.work, {"big.bin"}, sig)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(out, failure(EN["encrypt_failed"] + " " + self.path("big.bin")))
                self.assertEqual((proc.returncode, err), (1, b""))
                self.assertEqual(os.listdir(self.work), ["big.bin"])
                self.assertEqual(self.read("big.bin"), big)


class EncryptWithStoredKeyTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.guid = self.import_key("Work")
        self.assertRegex(self.guid, r"^\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}$")

    def test_by_name_and_by_guid_in_the_standard_format(self):
        self.write("a.txt", PLAIN)
        self.write("b.txt", PLAIN[:100])
        self.assertRun(["/E", "a.txt", "/N", "Work"])
        self.assertRun(["/e", "b.txt", "/g", self.guid.lower()])
        for name in ("a.txt.qelvox", "b.txt.qelvox"):
            header = self.header(name)
            self.assertEqual(header.variant, 5)
            self.assertIsNotNone(header.argo)
            self.assertEqual(header.kek_id.upper(), self.guid)
        # The file opens with the stored key's pass-phrase alone.
        self.assertEqual(qelvox.decrypt(self.read("a.txt.qelvox"), password=b"Import-pw1").plain,
                         PLAIN)
        self.assertEqual(self.read("a.txt"), PLAIN)

    def test_client_format_replaces_the_file_in_place(self):
        self.write("doc.txt", PLAIN)
        self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"])
        self.assertEqual(os.listdir(self.work), ["doc.txt"])
        header = self.header("doc.txt")
        self.assertEqual(header.variant, 2)
        self.assertIsNone(header.argo)
        self.assertEqual(header.kek_id, self.guid)
        # Its decryption with the stored key is in place as well.
        self.assertRun(["/D", "doc.txt", "/S"])
        self.assertEqual(os.listdir(self.work), ["doc.txt"])
        self.assertEqual(self.read("doc.txt"), PLAIN)
        # /X needs no free output name.
        self.write("doc.txt.qelvox", b"occupied")
        self.assertRun(["/E", "doc.txt", "/G", self.guid, "/x"])
        self.assertEqual(self.header("doc.txt").variant, 2)
        self.assertEqual(self.read("doc.txt.qelvox"), b"occupied")

    def test_unknown_keys(self):
        self.write("doc.txt", PLAIN)
        self.assertFails(["/E", "doc.txt", "/G", "{00000000-0000-0000-0000-000000000000}"],
                         EN["error_specified_key_not_found"])
        self.assertFails(["/E", "doc.txt", "/G", self.guid[1:-1]],
                         EN["error_specified_key_not_found"])
        self.assertFails(["/E", "doc.txt", "/N", "work"], EN["error_specified_key_not_found"] + "\n")
        self.assertFails(["/E", "doc.txt", "/N", "Nobody", "/X"],
                         DE["error_specified_key_not_found"] + "\n", lang="de")
        self.assertEqual(os.listdir(self.work), ["doc.txt"])
        self.assertEqual(self.read("doc.txt"), PLAIN)

    def test_failure_midway_leaves_the_original_intact(self):
        big = os.urandom(3 << 20)
        for args, name in ((["/E", "big.bin", "/N", "Work", "/X"], "big.bin"),
                           (["/E", "big.bin", "/N", "Work"], "big.bin")):
            with self.subTest(args=args):
                self.write("big.bin", big)
                self.assertFails(args, EN["encrypt_failed"] + " " + self.path(name) + " (File too large)",
                                 preexec_fn=limit_file_size(1 << 20))
                self.assertEqual(os.listdir(self.work), ["big.bin"])
                self.assertEqual(self.read("big.bin"), big)


if __name__ == "__main__":
    unittest.main()
