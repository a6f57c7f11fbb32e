#!/usr/bin/python3
"""What a user meets when a run is killed, when two keys share a GUID, when several runs share
the key database, and when a file has other names (symbolic or hard links)."""
import fcntl
import grp
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from cli_harness import CliTestCase, DE, EN, PROGRAM, STRONG, failure, qelvox

PLAIN = bytes(range(256)) * 9 + b"tail"


def temporary_name(final):
    """The name a run writes before its output is complete, beside the final name: a short
    hidden name, ".ombrelune-" and 6 letters or digits, whatever the final name."""
    return re.compile(r"^\.ombrelune-[0-9A-Za-z]{6}$")


class KilledRunTest(CliTestCase):
    """kill -9 in the middle of a run: the output's final name never holds a part of it."""

    SIZE = 160 << 20

    def setUp(self):
        super().setUp()
        # A file system in memory where there is one with room for the data, which is large.
        base = self.root
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) \
                and shutil.disk_usage("/dev/shm").free > 5 * self.SIZE:
            base = "/dev/shm"
        self.big = tempfile.mkdtemp(prefix="ob-cli-big-", dir=base)
        self.addCleanup(shutil.rmtree, self.big, True)

    def kill_while_writing(self, args):
        """Starts the program in the big folder and kills it (SIGKILL) once a new file there has
        some megabytes; returns the new names."""
        before = set(os.listdir(self.big))
        proc = subprocess.Popen([PROGRAM] + args, cwd=self.big, env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        try:
            while True:
                sizes = []
                for name in set(os.listdir(self.big)) - before:
                    try:
                        sizes.append(os.stat(os.path.join(self.big, name)).st_size)
                    except FileNotFoundError:
                        pass
                if any(size >= 8 << 20 for size in sizes):
                    break
                if proc.poll() is not None:
                    self.fail("the run ended before it could be killed")
                if time.monotonic() > deadline:
                    self.fail("the run never started writing")
                time.sleep(0.001)
        finally:
            proc.kill()
            proc.wait()
        return sorted(set(os.listdir(self.big)) - before)

    def read_big(self, name):
        with open(os.path.join(self.big, name), "rb") as f:
            return f.read()

    def test_killed_encryption_and_decryption_leave_no_partial_file_under_the_final_name(self):
        data = os.urandom(self.SIZE)
        with open(os.path.join(self.big, "big"), "wb") as f:
            f.write(data)

        def only_a_private_temporary_file(left, final):
            self.assertNotIn(final, left)
            self.assertEqual(len(left), 1, left)
            self.assertRegex(left[0], temporary_name(final))
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.big, left[0])).st_mode), 0o600)

        only_a_private_temporary_file(self.kill_while_writing(["/E", "big", STRONG]), "big.qelvox")
        # The next run is not blocked by what the killed one left.
        self.assertRun(["/E", "big", STRONG], cwd=self.big)
        os.rename(os.path.join(self.big, "big"), os.path.join(self.big, "big.ref"))

        only_a_private_temporary_file(self.kill_while_writing(["/D", "big.qelvox", STRONG]), "big")
        self.assertRun(["/D", "big.qelvox", STRONG], cwd=self.big)
        self.assertEqual(self.read_big("big"), data)


class SameGuidTest(CliTestCase):
    """Keys derived from one name within one second share their name and so their GUID."""

    NAME = "Derived_local@2026-01-02T03:04:05Z"

    def test_the_second_key_under_one_guid_is_refused(self):
        one = self.python_file("a.qelvox", b"one", "Passw0rd-One!", kek_name=self.NAME)
        two = self.python_file("b.qelvox", b"two", "Passw0rd-Two!", kek_name=self.NAME)
        self.assertEqual(one.kek_id, two.kek_id)

        self.assertRun(["/A", "/F", "a.qelvox", "Passw0rd-One!"])
        taken = " " + self.path("b.qelvox")
        self.assertFails(["/A", "/F", "b.qelvox", "Passw0rd-Two!"], EN["error_other_key_with_same_guid"] + taken)
        # Seen before any pass-phrase is asked for.
        self.assertFails(["/A", "/F", "b.qelvox"], EN["error_other_key_with_same_guid"] + taken, stdin=b"")
        self.assertFails(["/a", "/f", "b.qelvox", "Passw0rd-Two!"], DE["error_other_key_with_same_guid"] + taken,
                         lang="de")
        self.assertEqual(self.list_keys(), [("local", one.kek_id)])
        # The first file's key is the stored one; it is stored already, so nothing is asked.
        self.assertRun(["/A", "/F", "a.qelvox"], stdin=b"")

        # The stored key opens the first file only; the second still opens with its pass-phrase.
        self.assertRun(["/D", "a.qelvox", "/S"])
        self.assertEqual(self.read("a"), b"one")
        self.assertFails(["/D", "b.qelvox", "/S"], EN["decrypt_failed"] + taken)
        self.assertRun(["/D", "b.qelvox", "Passw0rd-Two!"])
        self.assertEqual(self.read("b"), b"two")


class ConcurrentUseTest(CliTestCase):
    """Several runs share one key database."""

    def start(self, *args):
        return subprocess.Popen([PROGRAM] + list(args), cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_sixteen_imports_with_encryptions_and_renames_all_succeed(self):
        stable = self.python_file("stable.qelvox", b"s", "pw-stable", source_name="Stable")
        self.assertRun(["/A", "/F", "stable.qelvox", "pw-stable"])
        names = ["Key%02d" % i for i in range(16)]
        for i, name in enumerate(names):
            self.python_file(name + ".qelvox", b"d", "pw-%d" % i, source_name=name)
        for j in range(4):
            self.write("x%d.txt" % j, PLAIN)

        runs = [self.start("/A", "/F", name + ".qelvox", "pw-%d" % i) for i, name in enumerate(names)]
        for j in range(4):
            runs.append(self.start("/E", "x%d.txt" % j, "/N", "Stable"))
            runs.append(self.start("/R", "/G", stable.kek_id, "Stable"))
        for proc in runs:
            out, err = proc.communicate(timeout=300)
            with self.subTest(args=proc.args[1:]):
                self.assertEqual((proc.returncode, out, err), (0, b"", b""))

        self.assertEqual(sorted(n for n, _ in self.list_keys()), sorted(names + ["Stable"]))
        for j in range(4):
            self.assertEqual(self.header("x%d.txt.qelvox" % j).kek_id, stable.kek_id)

    def test_a_database_held_by_another_program_is_a_configuration_error(self):
        stable = self.python_file("stable.qelvox", b"s", "pw-stable", source_name="Stable")
        self.assertRun(["/A", "/F", "stable.qelvox", "pw-stable"])
        found = [os.path.join(root, "config.dat") for root, _, files in os.walk(self.config_home)
                 if "config.dat" in files]
        self.assertEqual(len(found), 1, found)
        # Another program keeps the database locked (as SQLite's writers lock it: the pending
        # byte and the shared range): each run waits a bounded time, then reports the database,
        # not a missing key.
        held = os.open(found[0], os.O_RDWR)
        try:
            fcntl.lockf(held, fcntl.LOCK_EX, 512, 0x40000000, os.SEEK_SET)
            for args in (["/P", "/G", stable.kek_id], ["/D", "stable.qelvox", "/S"]):
                with self.subTest(args=args):
                    started = time.monotonic()
                    self.assertFails(args, EN["error_config"])
                    self.assertLess(time.monotonic() - started, 60)
        finally:
            os.close(held)
        self.assertEqual(self.list_keys(), [("Stable", stable.kek_id)])


class LinkedFileTest(CliTestCase):
    """In place, the client format replaces the file a symbolic link names, and refuses a file
    with other names."""

    def setUp(self):
        super().setUp()
        self.guid = self.import_key("Work")

    def test_client_format_through_a_symbolic_link(self):
        self.write("real/f2", PLAIN)
        os.symlink("real/f2", self.path("lnk2"))
        self.assertRun(["/E", "lnk2", "/N", "Work", "/X"])
        self.assertTrue(os.path.islink(self.path("lnk2")))
        header = self.header("real/f2")
        self.assertEqual((header.variant, header.kek_id), (2, self.guid))
        self.assertEqual(sorted(os.listdir(self.work)), ["lnk2", "real"])
        self.assertEqual(os.listdir(self.path("real")), ["f2"])

        self.assertRun(["/D", "lnk2", "/S"])
        self.assertTrue(os.path.islink(self.path("lnk2")))
        self.assertEqual(self.read("real/f2"), PLAIN)
        self.assertEqual(os.listdir(self.path("real")), ["f2"])

    def test_a_file_with_two_names_is_not_replaced_in_place(self):
        self.write("f", PLAIN)
        os.link(self.path("f"), self.path("other"))
        message = " " + self.path("f")
        self.assertFails(["/E", "f", "/N", "Work", "/X"], EN["error_file_has_several_names"] + message)
        self.assertFails(["/E", "f", "/G", self.guid, "/X"], DE["error_file_has_several_names"] + message,
                         lang="de")
        self.assertEqual(self.read("f"), PLAIN)
        self.assertEqual(self.read("other"), PLAIN)
        self.assertEqual(sorted(os.listdir(self.work)), ["f", "other"])
        # A new output beside it is fine.
        self.assertRun(["/E", "f", "/N", "Work"])
        self.assertEqual(sorted(os.listdir(self.work)), ["f", "f.qelvox", "other"])

        # The same for decryption in place of a client-format file.
        os.remove(self.path("other"))
        os.remove(self.path("f.qelvox"))
        self.assertRun(["/E", "f", "/N", "Work", "/X"])
        encrypted = self.read("f")
        os.link(self.path("f"), self.path("other"))
        self.assertFails(["/D", "f", "/S"], EN["error_file_has_several_names"] + message)
        self.assertEqual(self.read("f"), encrypted)
        self.assertEqual(sorted(os.listdir(self.work)), ["f", "other"])

    def test_in_place_keeps_permission_bits_and_group(self):
        """A shared file (group-writable, of a group of its own) stays so when the client format
        replaces it in place, both ways, whatever the creation mask."""
        group = grp.getgrnam("users").gr_gid if os.geteuid() == 0 else os.getegid()
        self.write("shared.txt", PLAIN)
        os.chown(self.path("shared.txt"), -1, group)
        os.chmod(self.path("shared.txt"), 0o664)
        for args in (["/E", "shared.txt", "/N", "Work", "/X"], ["/D", "shared.txt", "/S"]):
            with self.subTest(args=args):
                self.assertRun(args, preexec_fn=lambda: os.umask(0o022))
                st = os.stat(self.path("shared.txt"))
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o664, group))
        self.assertEqual(self.read("shared.txt"), PLAIN)
        self.assertEqual(sorted(os.listdir(self.work)), ["shared.txt"])


if __name__ == "__main__":
    unittest.main()
