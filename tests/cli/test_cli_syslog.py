#!/usr/bin/python3
"""The one start-up line the program writes to syslog, as a syslog socket receives it."""
import os
import subprocess
import unittest

from cli_harness import CliTestCase, PROGRAM

SCRIPTS = os.environ.get("OB_SCRIPTS_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
CAPTURE = os.path.join(SCRIPTS, "with-syslog-capture.sh")
START_LINE = "<14>ombrelune: [CLI] Ombrelune Pyxcommand line tool 4.0.0.1256 started"


class StartLineTest(CliTestCase):
    def setUp(self):
        super().setUp()
        if not os.access(CAPTURE, os.X_OK):
            self.skipTest("no syslog capture script")

    def capture(self, *args):
        out = os.path.join(self.root, "syslog.txt")
        proc = subprocess.run([CAPTURE, out, PROGRAM] + list(args), env=self.env, cwd=self.work,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if proc.returncode == 77:
            self.skipTest("no private mount namespace for the syslog capture")
        with open(out, encoding="utf-8") as f:
            lines = f.read().splitlines()
        # Keep what the capture reported, so a failure can be told from a capture problem.
        self.context = "stdout=%r stderr=%r lines=%r" % (proc.stdout, proc.stderr, lines)
        return proc.returncode, lines

    def test_exactly_one_line_of_the_program_per_call(self):
        self.write("doc.txt", b"x")
        for args, code in (([], 1), (["/L"], 0), (["/L", "extra"], 1), (["/E", "missing.txt"], 1),
                           (["/D", "doc.txt", "/S"], 1)):
            with self.subTest(args=args):
                rc, lines = self.capture(*args)
                self.assertEqual(rc, code, self.context)
                cli_lines = [line for line in lines if "[CLI]" in line]
                self.assertEqual(cli_lines, [START_LINE], self.context)
                self.assertEqual(lines[0], START_LINE, self.context)


if __name__ == "__main__":
    unittest.main()
