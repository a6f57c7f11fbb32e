#!/usr/bin/python3
"""Start-up and command-line grammar of the program: the usage text, switch matching, argument
counts, exit codes and the set-up failures before parsing."""
import errno
import os
import subprocess
import unittest

from cli_harness import STRONG, CliTestCase, DE, EN, snapshot, usage_text


class UsageTest(CliTestCase):
    def assertUsage(self, args, lang="en", **kwargs):
        before = snapshot(self.work)
        rc, out = self.run_cli(*args, lang=lang if lang == "de" else None, **kwargs)
        self.assertEqual(out, b"\n" + usage_text(lang) + b"\n")
        self.assertEqual(rc, 1)
        self.assertEqual(snapshot(self.work), before, "a usage error changed the folder")
        self.assertFalse(os.path.exists(os.path.join(self.config_home, "obpyx", "config.dat")))

    def test_usage_text_in_english_and_german(self):
        self.assertUsage([])
        self.assertUsage([], lang="de")

    def test_language_choice(self):
        cases = [
            ({"LANGUAGE": None, "LANG": "de_DE.UTF-8"}, "de"),
            ({"LANGUAGE": None, "LANG": "de_AT.UTF-8"}, "de"),
            ({"LANGUAGE": "en", "LANG": "de_DE.UTF-8"}, "en"),
            ({"LANGUAGE": "de_DE:en", "LANG": "C"}, "de"),
            ({"LANGUAGE": "", "LANG": "de_DE"}, "en"),
            ({"LANGUAGE": "fr", "LANG": "de_DE.UTF-8"}, "en"),
            ({"LANGUAGE": None, "LANG": None}, "en"),
        ]
        for env, lang in cases:
            with self.subTest(env=env):
                rc, out = self.run_cli(env=env)
                self.assertEqual(out, b"\n" + usage_text(lang) + b"\n")
                self.assertEqual(rc, 1)

    def test_arguments_that_fit_no_command_print_the_usage_text(self):
        write = self.write
        write("doc.txt", b"plain")
        cases = [
            ["L"], ["/LL"], ["--help"], ["/"], ["-e", "doc.txt"], ["/E1", "doc.txt"], ["//"],
            [b"/\xc5"], [b"/\xe5", "doc.txt"], ["/X"], ["/S"], [""],
            ["/L", "extra"], ["/l", "extra", "more"],
            ["/E"], ["/E", "doc.txt", "/N", "Work", "/Y"], ["/E", "doc.txt", "/Y", "Work"],
            ["/E", "doc.txt", "/NN", "Work"], ["/E", "doc.txt", "/G", "g", "/XX"],
            ["/E", "doc.txt", "a", "b", "c", "d"],
            ["/D"], ["/D", "doc.txt", "a", "b"],
            ["/A"], ["/A", "/F"], ["/a", "/f"], ["/A", "name", "a", "b", "c"],
            ["/P"], ["/P", "/N"], ["/P", "/X", "name"], ["/P", "/N", "name", "extra"],
            ["/P", "Work", "name"],
            ["/R", "/N", "name"], ["/R", "/Q", "name", "new"], ["/R", "/N", "a", "b", "c"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertUsage(args)

    def test_switches_ignore_case(self):
        for switch in ("/L", "/l"):
            with self.subTest(switch=switch):
                self.assertRun([switch], EN["key_ring_empty"] + "\n")
        self.assertFails(["/d", "missing.qelvox", "/s"], EN["cannot_find_file"])
        self.assertFails(["/e", "missing.txt", "/g", "{X}", "/x"], EN["cannot_find_file"])

    def test_german_usage_after_a_rejected_command(self):
        self.assertUsage(["/P", "/N"], lang="de")


class StartupFailureTest(CliTestCase):
    """A settings folder that cannot be found or made ends the program with 1 and a message that
    names the folder and the reason, before any command runs."""

    def test_settings_folder_cannot_be_created(self):
        blocker = self.write("not-a-folder", b"x")
        not_a_folder = os.strerror(errno.ENOTDIR)
        cases = [
            ({"XDG_CONFIG_HOME": blocker},
             "%s %s (%s)" % (EN["error_settings_folder"], os.path.join(blocker, "obpyx"), not_a_folder)),
            ({"XDG_CONFIG_HOME": os.path.join(blocker, "below")},
             "%s %s (%s)" % (EN["error_settings_folder"], os.path.join(blocker, "below", "obpyx"), not_a_folder)),
            ({"XDG_CONFIG_HOME": None, "HOME": None}, EN["error_no_settings_folder"]),
        ]
        for env, message in cases:
            for args in ([], ["/L"], ["/E", "x"]):
                with self.subTest(env=env, args=args):
                    self.assertFails(args, message, env=env)
        self.assertFails(["/L"], DE["error_no_settings_folder"], lang="de", env={"XDG_CONFIG_HOME": None, "HOME": None})

    def test_settings_folder_under_home_when_xdg_is_empty(self):
        home = os.path.join(self.root, "home")
        os.mkdir(home)
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n", env={"XDG_CONFIG_HOME": "", "HOME": home})
        self.assertTrue(os.path.exists(os.path.join(home, ".config", "obpyx", "config.dat")))


class UnreadableDatabaseTest(CliTestCase):
    """A key database that cannot be opened (here: not a database at all)."""

    def setUp(self):
        super().setUp()
        # The keyring holds the database's secret; the file is then replaced.
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n")
        folder = os.path.join(self.config_home, "obpyx")
        with open(os.path.join(folder, "config.dat"), "wb") as f:
            f.write(os.urandom(8192))

    def test_list_and_lookup_report_the_failure(self):
        self.assertFails(["/L"], EN["list_keys_failed"])
        self.assertFails(["/P", "/N", "Work"], EN["error_config"] + "\n")
        self.assertFails(["/R", "/N", "Work", "Home"], EN["error_config"] + "\n")
        # Whether a key exists cannot be told: the database's failure is reported.
        self.assertFails(["/P", "/G", "{00000000-0000-0000-0000-000000000000}"], EN["error_config"])
        self.assertFails(["/R", "/G", "{00000000-0000-0000-0000-000000000000}", "Home"],
                         EN["error_config"])
        self.write("x.txt", b"x")
        self.assertFails(["/E", "x.txt", "/G", "{00000000-0000-0000-0000-000000000000}"],
                         DE["error_config"], lang="de")
        self.assertEqual(os.listdir(self.work), ["x.txt"])


if __name__ == "__main__":
    unittest.main()
