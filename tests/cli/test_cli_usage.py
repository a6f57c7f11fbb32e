#!/usr/bin/python3
"""Start-up and command-line grammar of the program: the usage text, switch matching, argument
counts, exit codes and the set-up failures before parsing."""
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
    """A settings folder that cannot be made ends the program with 1 and no output at all."""

    def test_settings_folder_cannot_be_created(self):
        blocker = self.write("not-a-folder", b"x")
        for env in ({"XDG_CONFIG_HOME": blocker},
                    {"XDG_CONFIG_HOME": os.path.join(blocker, "below")},
                    {"XDG_CONFIG_HOME": None, "HOME": None}):
            for args in ([], ["/L"], ["/E", "x"]):
                with self.subTest(env=env, args=args):
                    self.assertRun(args, b"", 1, env=env)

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


class NoKeyringTest(CliTestCase):
    """No Secret Service to reach: the key database cannot be opened, files still can."""

    def setUp(self):
        super().setUp()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        self.env.pop("DISPLAY", None)

    def test_key_commands_fail_and_pass_phrase_files_still_open(self):
        self.assertFails(["/L"], EN["list_keys_failed"])
        self.assertFails(["/P", "/N", "Work"], EN["error_config"] + "\n")
        self.python_file("doc.qelvox", b"contents", "pw")
        self.assertFails(["/D", "doc.qelvox", "/S"], EN["error_config"])
        self.assertRun(["/D", "doc.qelvox", "pw"])
        self.assertEqual(self.read("doc"), b"contents")
        self.assertFails(["/A", "/F", "doc.qelvox", "pw"],
                         EN["adding_key_failed"] + " " + self.path("doc.qelvox"))



class LostSecretTest(CliTestCase):
    """The keyring item of the key database's secret is gone while the database remains: no
    new secret replaces it (one could never read the database); every run says so, exits with 1
    and leaves the database and the keyring as they are."""

    ENTRY = "JqVxeAfdjru"

    def keyring(self, *args):
        return subprocess.run(["secret-tool"] + list(args) + ["name", self.ENTRY],
                              capture_output=True, timeout=60)

    def test_no_new_secret_over_an_existing_database(self):
        self.assertRun(["/A", "Work", STRONG])
        database = os.path.join(self.config_home, "obpyx", "config.dat")
        with open(database, "rb") as f:
            before = f.read()
        self.keyring("clear")
        self.write("x.txt", b"x")
        for args, lang in ((["/L"], "en"), (["/A", "Home", STRONG], "de"), (["/E", "x.txt", STRONG], "en")):
            with self.subTest(args=args):
                self.assertFails(args, (EN if lang == "en" else DE)["error_secret_lost"] + " " + database,
                                 lang=lang)
        with open(database, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.keyring("lookup").stdout, b"")
        self.assertEqual(os.listdir(self.work), ["x.txt"])

    def test_a_new_secret_for_a_database_without_content(self):
        folder = os.path.join(self.config_home, "obpyx")
        os.makedirs(folder)
        open(os.path.join(folder, "config.dat"), "wb").close()
        self.keyring("clear")
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n")
        self.assertNotEqual(self.keyring("lookup").stdout, b"")


if __name__ == "__main__":
    unittest.main()
