"""Failures and other programs' moves injected into the real program at one exact step of a run
(tests/cli/fault_shim.c, loaded with LD_PRELOAD): each failure is told with its own reason and
names what the run could not clean up, and a file another program put at the name while a run
replaced it stays as that program left it."""
import errno
import os
import unittest

from cli_harness import DE, EN, STRONG, CliTestCase, failure

SHIM = os.environ.get("OB_FAULT_SHIM", "")

CHANGED = {
    "en": "The file changed during the run: another program put a file in its place, which was "
          "left as it is:",
    "de": "Die Datei hat sich während des Laufs geändert: Ein anderes Programm hat eine Datei an "
          "ihre Stelle gesetzt, die belassen wurde, wie sie ist:",
}
WRITTEN = {
    "en": "The file changed during the run: another program wrote to it while it was read. It was "
          "left as that program wrote it, and nothing was written:",
    "de": "Die Datei hat sich während des Laufs geändert: Ein anderes Programm hat in sie "
          "geschrieben, während sie gelesen wurde. Sie wurde so belassen, wie dieses Programm sie "
          "geschrieben hat, und nichts wurde geschrieben:",
}
LEFT_BEHIND = {
    "en": "The unfinished output could not be removed; delete it:",
    "de": "Die unfertige Ausgabe konnte nicht entfernt werden; bitte löschen Sie sie:",
}
READ_ONLY = {"en": "the file system is read-only", "de": "das Dateisystem ist schreibgeschützt"}
FAILED = {"en": EN["encrypt_failed"], "de": DE["encrypt_failed"]}


class ShimTestCase(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not SHIM or not os.path.isfile(SHIM):
            raise AssertionError("OB_FAULT_SHIM does not name the built fault library")

    def shim(self, **settings):
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": SHIM,
               "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
        env.update({key: str(value) for key, value in settings.items()})
        return env

    def temporaries(self):
        return sorted(n for n in os.listdir(self.work) if n.startswith(".ombrelune-"))


class WriteStepFaultTest(ShimTestCase):
    def test_a_failed_duplicate_before_the_sync_is_told_by_its_own_reason(self):
        doc = self.write("doc.txt", b"plain text\n" * 1000)
        self.assertFails(["/E", "doc.txt", STRONG],
                         EN["encrypt_failed"] + " " + doc + " (" + os.strerror(errno.EMFILE) + ")",
                         env=self.shim(OB_FAULT_DUPFD=errno.EMFILE))
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])
        self.assertEqual(self.read("doc.txt"), b"plain text\n" * 1000)

    def test_an_output_that_a_read_only_file_system_keeps_is_named(self):
        doc = self.write("doc.txt", b"plain text\n" * 1000)
        for lang in ("en", "de"):
            with self.subTest(lang=lang):
                rc, out = self.run_cli("/E", "doc.txt", STRONG, lang=lang,
                                       env=self.shim(OB_FAULT_FSYNC=errno.EROFS,
                                                     OB_FAULT_UNLINKAT=errno.EROFS))
                left = self.temporaries()
                self.assertEqual(len(left), 1, "the unfinished output should be there")
                self.assertEqual(out, failure(FAILED[lang] + " " + doc + " (" + READ_ONLY[lang] + ")\n"
                                              + LEFT_BEHIND[lang] + " " + self.path(left[0])))
                self.assertEqual(rc, 1)
                self.assertEqual(self.read("doc.txt"), b"plain text\n" * 1000)
                self.assertFalse(os.path.exists(doc + ".qelvox"))
                os.remove(self.path(left[0]))

    def test_a_failure_whose_output_is_removed_names_nothing_more(self):
        doc = self.write("doc.txt", b"plain text\n" * 1000)
        self.assertFails(["/E", "doc.txt", STRONG],
                         EN["encrypt_failed"] + " " + doc + " (" + READ_ONLY["en"] + ")",
                         env=self.shim(OB_FAULT_FSYNC=errno.EROFS))
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])


class ChangedDuringRunTest(ShimTestCase):
    """Another program moves its own file onto the name right before the run replaces it."""

    OTHER = b"saved by another program\n"

    def plant(self):
        self.write("incoming", self.OTHER)
        return self.shim(OB_PLANT_FROM=self.path("incoming"), OB_PLANT_TO=self.path("doc.txt"))

    def test_in_place_runs_leave_the_file_another_program_put_there(self):
        self.import_key("Work")
        plain = b"first draft\n" * 5000
        for what, lang in (("encrypt /X", "en"), ("decrypt in place", "en"), ("encrypt /X", "de")):
            with self.subTest(what=what, lang=lang):
                doc = self.write("doc.txt", plain)
                if what == "encrypt /X":
                    args = ["/E", "doc.txt", "/N", "Work", "/X"]
                else:
                    self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"])
                    args = ["/D", "doc.txt"]
                self.assertFails(args, CHANGED[lang] + " " + doc, lang=lang, env=self.plant())
                self.assertEqual(self.read("doc.txt"), self.OTHER)
                self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])

    def test_in_place_runs_leave_a_file_written_into_as_it_was_written(self):
        """Another program writes into the file itself (the same inode) while the run works: once
        the data is read (where a write whose modification time is put back is told by its
        change time), or right before the exchange of names. The run fails and the file keeps
        what the other program wrote."""
        self.import_key("Work")
        plain = b"first draft\n" * 5000
        text = b"written meanwhile"
        cases = (("encrypt /X", "sync", "times", "en"), ("encrypt /X", "sync", "same", "de"),
                 ("encrypt /X", "rename", "grow", "en"), ("decrypt in place", "sync", "grow", "en"),
                 ("decrypt in place", "rename", "same", "en"))
        for what, at, how, lang in cases:
            with self.subTest(what=what, at=at, how=how, lang=lang):
                doc = self.write("doc.txt", plain)
                if what == "encrypt /X":
                    args = ["/E", "doc.txt", "/N", "Work", "/X"]
                else:
                    self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"])
                    args = ["/D", "doc.txt"]
                before = self.read("doc.txt")
                expected = before + text if how == "grow" else text + before[len(text):]
                self.assertFails(args, WRITTEN[lang] + " " + doc, lang=lang,
                                 env=self.shim(OB_WRITE_INTO=doc, OB_WRITE_AT=at, OB_WRITE_HOW=how,
                                               OB_WRITE_TEXT=text.decode()))
                self.assertEqual(self.read("doc.txt"), expected)
                self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])

    def test_an_undisturbed_in_place_run_replaces_the_file(self):
        self.import_key("Work")
        plain = b"first draft\n" * 5000
        self.write("doc.txt", plain)
        self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"], env=self.shim())
        self.assertNotEqual(self.read("doc.txt"), plain)
        self.assertRun(["/D", "doc.txt"], env=self.shim())
        self.assertEqual(self.read("doc.txt"), plain)
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])


if __name__ == "__main__":
    unittest.main()
