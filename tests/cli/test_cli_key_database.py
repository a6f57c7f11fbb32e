#!/usr/bin/python3
"""The key database under failures of its system calls, injected into the real program with
strace (only into calls on the database file and its journal, so the rest of the run is real):
a key change told as done is on disk, a failure is told with its reason, and a failure after the
change was made is no failure."""
import os
import re
import shutil
import subprocess
import unittest

from cli_harness import CliTestCase, DE, EN, STRONG, failure, traced_env

TEXTS = {"en": EN, "de": DE}
DATABASE_TEXTS = {
    "en": {
        "error_key_database": "The key database could not be used:",
        "error_stored_key_unreadable":
            "The stored key of the file could not be looked up, because the key database could not be used:",
    },
    "de": {
        "error_key_database": "Die Schlüsseldatenbank konnte nicht verwendet werden:",
        "error_stored_key_unreadable":
            "Der gespeicherte Schlüssel der Datei konnte nicht nachgeschlagen werden, weil die "
            "Schlüsseldatenbank nicht verwendet werden konnte:",
    },
}
REASONS = {
    "en": {"EIO": "input/output error", "ENOSPC": "no space left on the device"},
    "de": {"EIO": "Ein-/Ausgabefehler", "ENOSPC": "kein Speicherplatz mehr auf dem Gerät"},
}
PROMPT = "Password: "


def text(lang, key):
    return DATABASE_TEXTS[lang].get(key) or TEXTS[lang][key]


class KeyDatabaseCase(CliTestCase):
    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.fail("strace is missing (scripts/install-deps.sh installs it)")
        self.folder = os.path.join(self.config_home, "obpyx")
        self.database = os.path.join(self.folder, "config.dat")
        self.journal = self.database + "-journal"

    def run_traced(self, args, strace_args, stdin=b"", lang=None, paths=None):
        """Runs the program under strace, traced (and failed) only in calls on paths (the
        database and its journal unless given), with the record in a file; returns (exit code,
        standard output, the record's lines)."""
        record = os.path.join(self.root, "strace.txt")
        env = dict(self.env)
        if lang == "de":
            env["LANG"] = "de_DE.UTF-8"
        traced = [self.database, self.journal] if paths is None else paths
        command = (["strace", "-f", "-qq", "-o", record] + [a for p in traced for a in ("-P", p)] +
                   strace_args + ["--", os.environ["OMBRELUNE"]] + args)
        proc = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=traced_env(env), cwd=self.work, timeout=120)
        self.assertEqual(proc.stderr, b"", "nothing on standard error")
        with open(record, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        os.remove(record)
        return proc.returncode, proc.stdout, lines

    def keep_database(self):
        """A copy of the settings folder, to give the next run the same database again."""
        saved = os.path.join(self.root, "saved-config")
        shutil.rmtree(saved, True)
        shutil.copytree(self.folder, saved)
        return saved

    def restore_database(self, saved):
        shutil.rmtree(self.folder)
        shutil.copytree(saved, self.folder)

    def database_failure(self, lang, error):
        return "%s %s (%s)" % (text(lang, "error_key_database"), self.database, REASONS[lang][error])


# The key commands, each on a database holding the key "Work", and what each leaves behind.
def key_changes(guid):
    return [
        (["/A", "Other", STRONG], lambda names: "Other" in names and "Work" in names, "adding_key_failed", "Other"),
        (["/R", "/N", "Work", "Renamed"], lambda names: names == ["Renamed"], "rename_key_failed", None),
        (["/R", "/G", guid, "Renamed"], lambda names: names == ["Renamed"], "rename_key_failed", None),
        (["/P", "/N", "Work"], lambda names: names == [], "purge_key_failed", None),
    ]


class DurableKeyChangeTest(KeyDatabaseCase):
    """A key change is made durable before the program says it is done: the rollback journal's
    removal is the moment SQLite's change takes effect, and a removal that is not synced with its
    folder comes back after a power cut, so the next opening rolls the change back. The folder
    is synced with fsync: fdatasync of a folder need not commit a removed name (ext4 commits
    only a change of the folder's size with it)."""

    def test_the_journal_removal_is_synced_with_its_folder_before_the_command_ends(self):
        guid = self.import_key("Work")
        saved = self.keep_database()
        for args, landed, _, _ in key_changes(guid):
            with self.subTest(args=args):
                self.restore_database(saved)
                rc, out, lines = self.run_traced(args, ["-e", "trace=openat,unlink,unlinkat,fsync,fdatasync",
                                                        "-P", self.folder])
                self.assertEqual((rc, out), (0, b""))
                removals = [i for i, line in enumerate(lines)
                            if re.search(r'unlink(at)?\(.*"%s"' % re.escape(self.journal), line)]
                self.assertTrue(removals, "the change went through the journal")
                after = lines[removals[-1] + 1:]
                opened = [m.group(1) for m in (re.search(r'openat\(.*"%s", .*\)\s+= (\d+)$'
                                                         % re.escape(self.folder), line) for line in after) if m]
                synced = [m.group(1) for m in (re.search(r'\bfsync\((\d+)\)\s+= 0', line) for line in after) if m]
                self.assertTrue(set(opened) & set(synced),
                                "the folder is synced with fsync after the journal's removal:\n" + "\n".join(after))
                self.assertTrue(landed([n for n, _ in self.list_keys()]), self.list_keys())


class KeyDatabaseFailureTest(KeyDatabaseCase):
    """Failures of the key database are told with their reason, in the user's language."""

    def test_an_unreadable_database_is_told_before_the_password_is_asked_for(self):
        guid = self.import_key("Work")
        self.write("plain.txt", b"plain\n")
        self.assertRun(["/E", "plain.txt", "/N", "Work"])
        os.remove(self.path("plain.txt"))
        unreadable = ["-e", "trace=pread64", "-e", "inject=pread64:error=EIO"]
        for lang in ("en", "de"):
            reason = "%s %s (%s)" % (text(lang, "error_stored_key_unreadable"), self.database, REASONS[lang]["EIO"])
            with self.subTest("decrypt, password asked for", lang=lang):
                rc, out, _ = self.run_traced(["/D", "plain.txt.qelvox"], unreadable, lang=lang)
                prompt = PROMPT if lang == "en" else "Passwort: "
                self.assertEqual(out.decode("utf-8"),
                                 reason + "\n" + prompt + "\n" + TEXTS[lang]["need_passphrase"] + "\n")
                self.assertEqual(rc, 1)
            with self.subTest("decrypt, password given", lang=lang):
                rc, out, _ = self.run_traced(["/D", "plain.txt.qelvox", "Wrong-pw1"], unreadable, lang=lang)
                self.assertEqual(out, failure(TEXTS[lang]["decrypt_failed"] + " " + self.path("plain.txt.qelvox") +
                                              "\n" + reason))
                self.assertEqual(rc, 1)
            for args in (["/D", "plain.txt.qelvox", "/S"], ["/E", "other.txt", "/N", "Work"],
                         ["/E", "other.txt", "/G", guid], ["/R", "/N", "Work", "New"], ["/P", "/G", guid],
                         ["/L"]):
                with self.subTest(args=args, lang=lang):
                    self.write("other.txt", b"other\n")
                    rc, out, _ = self.run_traced(args, unreadable, lang=lang)
                    expected = self.database_failure(lang, "EIO")
                    if args == ["/L"]:
                        expected = TEXTS[lang]["list_keys_failed"] + " (" + REASONS[lang]["EIO"] + ")"
                    self.assertEqual(out, failure(expected))
                    self.assertEqual(rc, 1)
        self.assertEqual(sorted(os.listdir(self.work)), ["other.txt", "plain.txt.qelvox"])
        self.assertEqual(self.list_keys(), [("Work", guid)])

    def test_a_failed_change_names_its_reason(self):
        guid = self.import_key("Work")
        saved = self.keep_database()
        for error in ("ENOSPC", "EIO"):
            for args, _, failed, subject in key_changes(guid):
                for lang in ("en", "de"):
                    with self.subTest(args=args, error=error, lang=lang):
                        self.restore_database(saved)
                        rc, out, _ = self.run_traced(args, ["-e", "trace=pwrite64",
                                                            "-e", "inject=pwrite64:error=%s" % error], lang=lang)
                        told = TEXTS[lang][failed] + (" " + subject if subject else "")
                        self.assertEqual(out, failure("%s (%s)" % (told, REASONS[lang][error])))
                        self.assertEqual(rc, 1)
                        self.assertEqual(self.list_keys(), [("Work", guid)])
        # The journal is written, then the database's first write fails: the change is played
        # back from the journal, which is then removed, and is no change made.
        for args, _, failed, subject in key_changes(guid):
            with self.subTest(args=args, error="EIO after the journal"):
                self.restore_database(saved)
                rc, out, lines = self.run_traced(args, ["-e", "trace=pwrite64,unlink",
                                                        "-e", "inject=pwrite64:error=EIO:when=1"],
                                                 paths=[self.database])
                self.assertTrue(any("(INJECTED)" in line for line in lines), "the failure was injected")
                told = EN[failed] + (" " + subject if subject else "")
                self.assertEqual(out, failure("%s (%s)" % (told, REASONS["en"]["EIO"])))
                self.assertEqual(rc, 1)
                self.assertFalse(os.path.exists(self.journal), "the change was played back")
                self.assertEqual(self.list_keys(), [("Work", guid)])
        # A database that cannot even be opened for a change.
        for args, _, _, _ in key_changes(guid)[1:]:
            with self.subTest(args=args, error="ENOSPC on opening"):
                self.restore_database(saved)
                rc, out, _ = self.run_traced(args, ["-e", "trace=openat", "-e", "inject=openat:error=ENOSPC"])
                self.assertEqual(out, failure(self.database_failure("en", "ENOSPC")))
                self.assertEqual(rc, 1)

    def test_importing_a_key_names_the_reason_it_was_not_stored(self):
        self.python_file("source.qelvox", b"k", "Import-pw1", source_name="Work")
        for lang in ("en", "de"):
            with self.subTest(lang=lang):
                rc, out, _ = self.run_traced(["/A", "/F", "source.qelvox", "Import-pw1"],
                                             ["-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC"], lang=lang)
                self.assertEqual(out, failure("%s %s (%s)" % (TEXTS[lang]["adding_key_failed"],
                                                              self.path("source.qelvox"), REASONS[lang]["ENOSPC"])))
                self.assertEqual(rc, 1)
        self.assertEqual(self.list_keys(), [])

    def test_importing_a_key_from_an_unreadable_file_names_the_reason(self):
        path = self.path("source.qelvox")
        self.python_file("source.qelvox", b"k" * 5000, "Import-pw1", source_name="Work")
        # The file's header is read twice to learn its state; the import's own reading then fails.
        record = os.path.join(self.root, "reads.txt")
        for lang in ("en", "de"):
            with self.subTest(lang=lang):
                command = ["strace", "-f", "-qq", "-o", record, "-P", path, "-e", "trace=pread64",
                           "-e", "inject=pread64:error=EIO:when=3+", "--", os.environ["OMBRELUNE"],
                           "/A", "/F", path, "Import-pw1"]
                env = traced_env(dict(self.env, LANG="de_DE.UTF-8" if lang == "de" else "C.UTF-8"))
                proc = subprocess.run(command, env=env, cwd=self.work, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=120)
                self.assertEqual(proc.stdout, failure("%s %s (%s)" % (TEXTS[lang]["adding_key_failed"], path,
                                                                      REASONS[lang]["EIO"])))
                self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.list_keys(), [])

    def test_a_failure_to_give_back_the_lock_after_the_change_is_no_failure(self):
        guid = self.import_key("Work")
        saved = self.keep_database()
        for args, landed, _, _ in key_changes(guid):
            with self.subTest(args=args):
                # A first run finds the lock call that follows the journal's removal.
                self.restore_database(saved)
                rc, out, lines = self.run_traced(args, ["-e", "trace=fcntl,unlink"])
                self.assertEqual((rc, out), (0, b""))
                calls = [line for line in lines if re.search(r"\b(fcntl|unlink)\(", line)]
                removal = max(i for i, line in enumerate(calls) if "unlink(" in line)
                after = [i for i, line in enumerate(calls) if i > removal and "F_SETLK" in line]
                self.assertTrue(after, "the lock is given back after the change")
                number = sum(1 for line in calls[:after[0] + 1] if "fcntl(" in line)
                # The same run again, with that call failing.
                self.restore_database(saved)
                rc, out, lines = self.run_traced(args, ["-e", "trace=fcntl",
                                                        "-e", "inject=fcntl:error=EIO:when=%d" % number])
                self.assertTrue(any("(INJECTED)" in line for line in lines), "the failure was injected")
                self.assertEqual((rc, out), (0, b""))
                self.assertTrue(landed([n for n, _ in self.list_keys()]), self.list_keys())


if __name__ == "__main__":
    unittest.main()
