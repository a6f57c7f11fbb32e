#!/usr/bin/python3
"""The pass-phrase prompt, fed through a pipe and through a real pseudo-terminal."""
import fcntl
import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time
import unittest

from cli_harness import CliTestCase, EN, DE, PROGRAM, WEAK, failure

PROMPT = b"Password: "


class PipedPromptTest(CliTestCase):
    """Standard input is a pipe: the bytes are read the same way, the mode switch does nothing.
    The decrypt command is used because its pass-phrase road has no strength rule and the file,
    written with cheap key-derivation parameters, opens quickly."""

    def decrypt_with_input(self, password, typed, lang=None):
        self.python_file("doc.txt.qelvox", b"the plain text\n", password)
        rc, out = self.run_cli("/D", "doc.txt.qelvox", stdin=typed, lang=lang)
        return rc, out

    def test_entry_endings_and_editing(self):
        cases = [
            # (pass-phrase of the file, bytes typed, echo after the prompt)
            ("pw", b"pw\n", b"**"),
            ("pw", b"pw\r", b"**"),
            ("pw", b"pw", b"**"),                      # end of input without a line feed
            ("pw", b"pw\nignored\n", b"**"),
            ("abd", b"\x08abc\x7fd\n", b"***\b \b*"),  # backspace first writes nothing
            ("ab", b"a\x7f\x7f\x08ab\n", b"*\b \b**"),
            ("h\xe9", "h\xe9\n".encode(), b"***"),    # one star per byte of a UTF-8 character
        ]
        for password, typed, echo in cases:
            with self.subTest(typed=typed):
                for leftover in ("doc.txt", "doc.txt.qelvox"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                rc, out = self.decrypt_with_input(password, typed)
                self.assertEqual(out, PROMPT + echo)
                self.assertEqual(rc, 0)
                self.assertEqual(self.read("doc.txt"), b"the plain text\n")

    def test_long_entry_is_returned_whole(self):
        password = "x" * 300
        rc, out = self.decrypt_with_input(password, password.encode() + b"\n")
        self.assertEqual((rc, out), (0, PROMPT + b"*" * 300))
        self.assertEqual(self.read("doc.txt"), b"the plain text\n")

    def test_empty_or_cancelled_entry(self):
        for typed, echo in ((b"", b""), (b"\n", b""), (b"\r", b""), (b"abc\x03def\n", b"***"),
                            (b"\x03", b"")):
            with self.subTest(typed=typed):
                rc, out = self.decrypt_with_input("pw", typed)
                self.assertEqual(out, PROMPT + echo + failure(EN["need_passphrase"]))
                self.assertEqual(rc, 1)
                self.assertFalse(os.path.exists(self.path("doc.txt")))

    def test_german_prompt(self):
        rc, out = self.decrypt_with_input("pw", b"", lang="de")
        self.assertEqual(out, b"Passwort: " + failure(DE["need_passphrase"]))
        self.assertEqual(rc, 1)

    def test_weak_entry_is_refused_where_the_rule_applies(self):
        self.write("plain.txt", b"data")
        self.assertRun(["/E", "plain.txt"],
                       PROMPT + b"*" * len(WEAK) + failure(EN["weak_passphrase"]), 1,
                       stdin=WEAK.encode() + b"\n")
        self.assertRun(["/A", "Work"],
                       PROMPT + b"*" * len(WEAK) + failure(EN["weak_passphrase"]), 1,
                       stdin=WEAK.encode() + b"\n")
        self.assertEqual(sorted(os.listdir(self.work)), ["plain.txt"])
        self.assertEqual(self.list_keys(), [])


def mode_flags(fd):
    attrs = termios.tcgetattr(fd)
    return attrs[3] & (termios.ECHO | termios.ICANON)


class TerminalPromptTest(CliTestCase):
    """Standard input and output are a pseudo-terminal that is the program's controlling
    terminal, as in an interactive shell."""

    def setUp(self):
        super().setUp()
        self.python_file("doc.txt.qelvox", b"terminal text\n", "Pw")
        self.master, self.slave = pty.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, self.slave)
        self.original = termios.tcgetattr(self.slave)
        self.assertEqual(mode_flags(self.slave), termios.ECHO | termios.ICANON)
        self.output = b""

    def start(self, *args):
        slave = self.slave

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        self.proc = subprocess.Popen([PROGRAM] + list(args), stdin=slave, stdout=slave,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.work,
                                     preexec_fn=controlling_terminal)
        self.addCleanup(self.stop)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()

    def read_until(self, expected, timeout=30):
        deadline = time.monotonic() + timeout
        while expected not in self.output:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "waited for %r, got %r" % (expected, self.output))
            ready, _, _ = select.select([self.master], [], [], remaining)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self.output += chunk
        self.assertIn(expected, self.output)

    def drain(self):
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                return
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def wait_for_prompt_mode(self):
        self.read_until(PROMPT)
        deadline = time.monotonic() + 10
        while mode_flags(self.slave) != 0:
            self.assertLess(time.monotonic(), deadline, "the prompt did not switch echo off")
            time.sleep(0.01)

    def test_stars_and_erasing_on_the_terminal(self):
        self.start("/D", "doc.txt.qelvox")
        self.wait_for_prompt_mode()
        os.write(self.master, b"P")
        self.read_until(PROMPT + b"*")
        # Between two key strokes the terminal stays without echo and line editing.
        time.sleep(0.2)
        self.assertEqual(mode_flags(self.slave), 0)
        os.write(self.master, b"x\x7fw\r")
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.drain()
        self.assertEqual(self.output, PROMPT + b"**\b \b*")
        self.assertEqual(termios.tcgetattr(self.slave), self.original)
        self.assertEqual(self.read("doc.txt"), b"terminal text\n")
        self.assertEqual(self.proc.stderr.read(), b"")

    def test_fast_input_is_never_echoed_in_clear(self):
        secret = b"FastTyped0123456789" * 5
        self.python_file("fast.qelvox", b"fast\n", secret.decode())
        self.start("/D", "fast.qelvox")
        self.read_until(PROMPT)
        os.write(self.master, secret + b"\r")
        self.assertEqual(self.proc.wait(timeout=60), 0)
        self.drain()
        self.assertNotIn(b"FastTyped", self.output)
        self.assertEqual(self.output, PROMPT + b"*" * len(secret))
        self.assertEqual(termios.tcgetattr(self.slave), self.original)

    def test_interrupt_key_ends_the_program_and_restores_the_terminal(self):
        self.start("/D", "doc.txt.qelvox")
        self.wait_for_prompt_mode()
        os.write(self.master, b"ab")
        self.read_until(PROMPT + b"**")
        os.write(self.master, b"\x03")  # the terminal turns it into SIGINT
        self.assertEqual(self.proc.wait(timeout=30), -signal.SIGINT)
        self.assertEqual(termios.tcgetattr(self.slave), self.original)
        self.assertFalse(os.path.exists(self.path("doc.txt")))

    def test_terminating_signals_restore_the_terminal(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig):
                self.output = b""
                self.start("/D", "doc.txt.qelvox")
                self.wait_for_prompt_mode()
                self.proc.send_signal(sig)
                self.assertEqual(self.proc.wait(timeout=30), -sig)
                self.assertEqual(termios.tcgetattr(self.slave), self.original)
                self.stop()

    def test_end_of_input_on_the_terminal(self):
        self.start("/D", "doc.txt.qelvox")
        self.wait_for_prompt_mode()
        os.write(self.master, b"\x04")  # VEOF is not special without line editing: a byte
        os.write(self.master, b"\n")
        self.assertEqual(self.proc.wait(timeout=60), 1)
        self.drain()
        self.assertEqual(self.output.replace(b"\r\n", b"\n"),
                         PROMPT + b"*" + failure(EN["decrypt_failed"] + " " + self.path("doc.txt.qelvox")))
        self.assertEqual(termios.tcgetattr(self.slave), self.original)


if __name__ == "__main__":
    unittest.main()
