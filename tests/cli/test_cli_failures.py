#!/usr/bin/python3
"""Failures injected into system calls (strace's fault injection) that the program once ended on
with exit code 1 and no word: the opening of the root folder, through which every file command
reaches its files, and the status or creation of the key database's folder at start-up. Each is
told with its reason, in the user's language."""
import errno
import os
import shutil
import subprocess
import unittest

from cli_harness import DE, EN, PROGRAM, STRONG, CliTestCase, failure, traced_env

STRACE = shutil.which("strace") or "/usr/bin/strace"


class InjectedFaultTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(STRACE, os.X_OK), "strace is missing (scripts/install-deps.sh)")
        self.folder = os.path.join(self.config_home, "obpyx")

    def run_with_fault(self, args, syscall, path, error="EIO", lang="en", when="1"):
        """Runs the program with the calls of syscall on path that when names (strace's form: the
        first by default) failing with error; returns (exit code, standard output)."""
        env = dict(self.env)
        if lang == "de":
            env["LANG"] = "de_DE.UTF-8"
        proc = subprocess.run([STRACE, "-f", "-qq", "-o", os.devnull, "-P", path, "-e", "trace=" + syscall,
                               "-e", "inject=%s:error=%s:when=%s" % (syscall, error, when), PROGRAM] + args,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=traced_env(env), cwd=self.work, timeout=120)
        self.assertEqual(proc.stderr, b"", "the program wrote to standard error")
        return proc.returncode, proc.stdout

    def test_the_root_folder_cannot_be_opened(self):
        plain = self.write("plain.txt", b"plain\n")
        self.python_file("pass.txt.qelvox", b"secret\n", "File-pw1")
        encrypted = self.path("pass.txt.qelvox")
        self.python_file("source.qelvox", b"key source\n", "Source-pw1", source_name="Imported")
        source = self.path("source.qelvox")
        cases = [
            (["/E", "plain.txt", STRONG], "en", EN["encrypt_failed"] + " " + plain),
            (["/E", "plain.txt", STRONG], "de", DE["encrypt_failed"] + " " + plain),
            (["/D", "pass.txt.qelvox", "File-pw1"], "en", EN["decrypt_failed"] + " " + encrypted),
            (["/A", "Work", STRONG], "en", EN["adding_key_failed"] + " Work"),
            (["/A", "/F", "source.qelvox", "Source-pw1"], "de", DE["adding_key_failed"] + " " + source),
        ]
        before = sorted(os.listdir(self.work))
        for args, lang, message in cases:
            with self.subTest(args=args, lang=lang):
                # Every opening of "/" fails: the look at the input's links opens it first.
                rc, out = self.run_with_fault(args, "openat", "/", lang=lang, when="1+")
                table = DE if lang == "de" else EN
                self.assertEqual(out, failure("%s (%s)" % (message, table["reason_io"])))
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(os.listdir(self.work)), before)
        self.assertEqual(self.list_keys(), [])

    def test_the_folder_of_the_key_database_cannot_be_examined_or_made(self):
        cases = [
            # The folder exists: its status fails.
            (True, "%%stat", "en"),
            (True, "%%stat", "de"),
            # The folder is new: making it fails.
            (False, "mkdir", "en"),
        ]
        for exists, syscall, lang in cases:
            with self.subTest(exists=exists, syscall=syscall, lang=lang):
                shutil.rmtree(self.config_home, True)
                if exists:
                    os.makedirs(self.folder)
                table = DE if lang == "de" else EN
                for args in (["/L"], ["/E", "missing.txt", STRONG], []):
                    rc, out = self.run_with_fault(args, syscall, self.folder, lang=lang)
                    self.assertEqual(out, failure("%s %s (%s)" % (table["error_settings_folder"], self.folder,
                                                                   table["reason_io"])), args)
                    self.assertEqual(rc, 1)

    def test_the_first_block_of_an_input_cannot_be_read(self):
        # Its encryption state is not known, and the message says why.
        plain = self.write("plain.txt", b"plain\n" * 1000)
        self.python_file("pass.txt.qelvox", b"secret\n", "File-pw1")
        encrypted = self.path("pass.txt.qelvox")
        cases = [
            (["/E", "plain.txt", STRONG], plain, "en"),
            (["/D", "pass.txt.qelvox", "File-pw1"], encrypted, "de"),
            (["/A", "/F", "pass.txt.qelvox", "File-pw1"], encrypted, "en"),
        ]
        for args, path, lang in cases:
            with self.subTest(args=args, lang=lang):
                before = sorted(os.listdir(self.work))
                rc, out = self.run_with_fault(args, "pread64", path, lang=lang)
                table = DE if lang == "de" else EN
                self.assertEqual(out, failure("%s %s (%s)" % (table["error_encryption_state"], path,
                                                               table["reason_io"])))
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(os.listdir(self.work)), before)

    def test_a_file_systems_own_enolink_is_told_as_that(self):
        # ENOLINK is also how the core refuses a symbolic link someone else may have put in the
        # way; the file system's own (a network file system's "link has been severed") is told
        # with its own reason. Every opening of a name in the input's folder fails with it.
        self.python_file("pass.txt.qelvox", b"secret\n", "File-pw1")
        encrypted = self.path("pass.txt.qelvox")
        plain = self.write("plain.txt", b"plain\n")
        cases = [
            (["/D", "pass.txt.qelvox", "File-pw1"], EN["decrypt_failed"] + " " + encrypted),
            (["/E", "plain.txt", STRONG], EN["encrypt_failed"] + " " + plain),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = sorted(os.listdir(self.work))
                rc, out = self.run_with_fault(args, "openat", self.work, error="ENOLINK", when="1+")
                self.assertEqual(out, failure("%s (%s)" % (message, os.strerror(errno.ENOLINK))))
                self.assertEqual(rc, 1)
                self.assertEqual(sorted(os.listdir(self.work)), before)


if __name__ == "__main__":
    unittest.main()
