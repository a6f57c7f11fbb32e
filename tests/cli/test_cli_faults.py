"""Failures and other programs' moves injected into the real program at one exact step of a run
(tests/cli/fault_shim.c, loaded with LD_PRELOAD): each failure is told with its own reason and
names what the run could not clean up, and a file another program put at the name while a run
replaced it stays as that program left it."""
import errno
import os
import subprocess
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
IO_ERROR = {"en": "input/output error", "de": "Ein-/Ausgabefehler"}
PERMISSION = {"en": "permission denied", "de": "keine Berechtigung"}
OTHER_ASIDE = {
    "en": "The file changed during the run: another program put a file in its place, and that file "
          "could not be given its name back. The name now holds the output of this run:",
    "de": "Die Datei hat sich während des Laufs geändert: Ein anderes Programm hat eine Datei an "
          "ihre Stelle gesetzt, und diese Datei konnte ihren Namen nicht zurückerhalten. Den Namen "
          "trägt jetzt die Ausgabe dieses Laufs:",
}
OTHER_STANDS_AT = {
    "en": "The other program's file now stands under this name; it is that program's data, do not "
          "delete it:",
    "de": "Die Datei des anderen Programms steht jetzt unter diesem Namen; es sind die Daten dieses "
          "Programms, löschen Sie sie nicht:",
}
REPLACED_LEFT = {
    "en": "The file is written, but the file it replaced could not be removed. It still holds the "
          "old content with its old access (after an encryption in place, the unencrypted text); "
          "delete it:",
    "de": "Die Datei ist geschrieben, aber die Datei, die sie ersetzt hat, konnte nicht entfernt "
          "werden. Sie enthält noch den alten Inhalt mit den alten Zugriffsrechten (nach einer "
          "Verschlüsselung an Ort und Stelle den unverschlüsselten Text); bitte löschen Sie sie:",
}
NOT_ON_DISK = {
    "en": "The file is written, but it is not known to be on disk: its folder could not be synced, "
          "so after a crash it may hold its old content or be missing:",
    "de": "Die Datei ist geschrieben, aber es ist nicht sicher, dass sie auf dem Datenträger steht: "
          "Ihr Ordner konnte nicht synchronisiert werden, daher kann sie nach einem Absturz ihren "
          "alten Inhalt haben oder fehlen:",
}
ACCESS_NOT_GIVEN = {
    "en": "The file is written, but it could not be given its access, so only you may use it:",
    "de": "Die Datei ist geschrieben, aber sie konnte ihre Zugriffsrechte nicht erhalten, daher "
          "dürfen nur Sie sie verwenden:",
}
ACCESS_SHOULD_BE = {"en": "Its access should be (chmod):", "de": "Ihre Zugriffsrechte sollten sein (chmod):"}
MAGIC = b"vexmor(R) Ombrelune encrypted file"
FAILED = {"en": EN["encrypt_failed"], "de": DE["encrypt_failed"]}


class ShimTestCase(CliTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not SHIM or not os.path.isfile(SHIM):
            raise AssertionError("OB_FAULT_SHIM does not name the built fault library")

    def in_place_args(self, what):
        """The arguments of an in-place run on doc.txt under the key "Work": "encrypt /X", or
        "decrypt in place" (doc.txt is encrypted in place first)."""
        if what == "decrypt in place":
            self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"])
            return ["/D", "doc.txt"]
        return ["/E", "doc.txt", "/N", "Work", "/X"]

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
                args = self.in_place_args(what)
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
                args = self.in_place_args(what)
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


class ExchangeRoadStateTest(ShimTestCase):
    """A system call fails at one step of the road by which an output takes its name (the
    exchange of the two names, the look, the undo or the removal of the old file, the access, the
    folder's sync): every state the run leaves is told with its path and what the file holds, the
    run exits 1, and nothing is lost."""

    PLAIN = b"first draft\n" * 5000
    OTHER = b"saved by another program\n"

    def in_place(self, what):
        """Writes doc.txt (0664) for an in-place run; the arguments of the run."""
        self.write("doc.txt", self.PLAIN)
        os.chmod(self.path("doc.txt"), 0o664)
        return self.in_place_args(what)

    def assertHoldsResult(self, name, what):
        data = self.read(name)
        if what == "decrypt in place":
            self.assertEqual(data, self.PLAIN)
        else:
            self.assertTrue(data.startswith(MAGIC), "the output should hold the name")

    def clean(self):
        for name in os.listdir(self.work):
            os.remove(self.path(name))

    def test_a_failed_undo_says_where_the_other_program_file_stands(self):
        self.import_key("Work")
        for what, lang in (("encrypt /X", "en"), ("decrypt in place", "en"), ("encrypt /X", "de")):
            with self.subTest(what=what, lang=lang):
                self.clean()
                args = self.in_place(what)
                self.write("incoming", self.OTHER)
                rc, out = self.run_cli(*args, lang=lang, env=self.shim(
                    OB_PLANT_FROM=self.path("incoming"), OB_PLANT_TO=self.path("doc.txt"),
                    OB_FAULT_EXCHANGE=errno.EIO, OB_FAULT_EXCHANGE_AT=2))
                left = self.temporaries()
                self.assertEqual(len(left), 1, "the other program's file should stand aside")
                self.assertEqual(out, failure(OTHER_ASIDE[lang] + " " + self.path("doc.txt") + "\n"
                                              + OTHER_STANDS_AT[lang] + " " + self.path(left[0])))
                self.assertEqual(rc, 1)
                self.assertEqual(self.read(left[0]), self.OTHER, "the other program's file is lost")
                self.assertHoldsResult("doc.txt", what)

    def test_an_old_file_that_cannot_be_removed_is_named_with_what_it_holds(self):
        self.import_key("Work")
        for what, lang in (("encrypt /X", "en"), ("decrypt in place", "en"), ("encrypt /X", "de")):
            with self.subTest(what=what, lang=lang):
                self.clean()
                args = self.in_place(what)
                old = self.read("doc.txt")
                rc, out = self.run_cli(*args, lang=lang, env=self.shim(OB_FAULT_UNLINKAT=errno.EIO))
                left = self.temporaries()
                self.assertEqual(len(left), 1, "the old file should stand aside")
                self.assertEqual(out, failure(REPLACED_LEFT[lang] + " " + self.path(left[0])
                                              + " (" + IO_ERROR[lang] + ")"))
                self.assertEqual(rc, 1)
                self.assertEqual(self.read(left[0]), old)
                self.assertEqual(os.stat(self.path(left[0])).st_mode & 0o7777, 0o664,
                                 "the old file keeps its old access")
                self.assertHoldsResult("doc.txt", what)
                self.assertEqual(os.stat(self.path("doc.txt")).st_mode & 0o7777, 0o664)

    def test_an_output_that_cannot_be_given_its_access_is_told(self):
        self.import_key("Work")
        mask = os.umask(0)
        os.umask(mask)
        for what, lang in (("encrypt /X", "en"), ("decrypt in place", "en"), ("encrypt new", "en"),
                           ("encrypt /X", "de")):
            with self.subTest(what=what, lang=lang):
                self.clean()
                if what == "encrypt new":
                    self.write("doc.txt", self.PLAIN)
                    os.chmod(self.path("doc.txt"), 0o664)
                    args, output, mode = ["/E", "doc.txt", STRONG], "doc.txt.qelvox", 0o664 & ~mask
                else:
                    args, output, mode = self.in_place(what), "doc.txt", 0o664
                rc, out = self.run_cli(*args, lang=lang, env=self.shim(OB_FAULT_FCHMOD=errno.EIO))
                self.assertEqual(out, failure(ACCESS_NOT_GIVEN[lang] + " " + self.path(output)
                                              + " (" + IO_ERROR[lang] + ")\n" + ACCESS_SHOULD_BE[lang]
                                              + " %04o" % mode))
                self.assertEqual(rc, 1)
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(os.stat(self.path(output)).st_mode & 0o7777, 0o600,
                                 "the output should be there, readable by its owner alone")
                if what == "encrypt new":
                    self.assertTrue(self.read(output).startswith(MAGIC))
                else:
                    self.assertHoldsResult(output, what)

    def test_a_folder_that_cannot_be_synced_is_told(self):
        self.import_key("Work")
        for what, lang in (("encrypt new", "en"), ("encrypt /X", "en"), ("encrypt new", "de")):
            with self.subTest(what=what, lang=lang):
                self.clean()
                if what == "encrypt new":
                    self.write("doc.txt", self.PLAIN)
                    args, output = ["/E", "doc.txt", STRONG], self.path("doc.txt.qelvox")
                else:
                    args, output = self.in_place(what), self.path("doc.txt")
                rc, out = self.run_cli(*args, lang=lang, env=self.shim(OB_FAULT_FSYNC_FOLDER=errno.EIO))
                self.assertEqual(out, failure(NOT_ON_DISK[lang] + " " + output + " (" + IO_ERROR[lang] + ")"))
                self.assertEqual(rc, 1)
                self.assertEqual(self.temporaries(), [])
                self.assertTrue(self.read(os.path.basename(output)).startswith(MAGIC))


class RefusedAccessListTest(ShimTestCase):
    """A file system that refuses access lists (EPERM or EOPNOTSUPP, as FAT through FUSE does):
    a file without a list of its own is encrypted and decrypted as anywhere else; a file whose
    list cannot be carried over is not replaced, and the reason is told."""

    PLAIN = b"plain text\n" * 1000

    def test_files_without_a_list_are_written_with_their_bits(self):
        self.import_key("Work")
        for refusal in (errno.EPERM, errno.EOPNOTSUPP):
            with self.subTest(refusal=errno.errorcode[refusal]):
                for name in os.listdir(self.work):
                    os.remove(self.path(name))
                env = self.shim(OB_FAULT_ACL_SET=refusal)
                self.write("doc.txt", self.PLAIN)
                os.chmod(self.path("doc.txt"), 0o644)
                self.assertRun(["/E", "doc.txt", STRONG], env=env)
                mask = os.umask(0)
                os.umask(mask)
                self.assertEqual(os.stat(self.path("doc.txt.qelvox")).st_mode & 0o7777, 0o644 & ~mask)
                os.remove(self.path("doc.txt"))
                self.assertRun(["/D", "doc.txt.qelvox", STRONG], env=env)
                self.assertEqual(self.read("doc.txt"), self.PLAIN)
                self.assertRun(["/E", "doc.txt", "/N", "Work", "/X"], env=env)
                self.assertEqual(os.stat(self.path("doc.txt")).st_mode & 0o7777, 0o644 & ~mask)
                self.assertRun(["/D", "doc.txt"], env=env)
                self.assertEqual(self.read("doc.txt"), self.PLAIN)
                self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt", "doc.txt.qelvox"])

    def test_a_list_that_cannot_be_carried_over_is_told_with_its_reason(self):
        self.import_key("Work")
        self.write("doc.txt", self.PLAIN)
        subprocess.run(["setfacl", "-m", "u:65534:r", self.path("doc.txt")], check=True)
        self.assertFails(["/E", "doc.txt", "/N", "Work", "/X"],
                         EN["encrypt_failed"] + " " + self.path("doc.txt") + " (" + PERMISSION["en"] + ")",
                         env=self.shim(OB_FAULT_ACL_SET=errno.EPERM))
        self.assertEqual(self.read("doc.txt"), self.PLAIN)
        self.assertEqual(sorted(os.listdir(self.work)), ["doc.txt"])


if __name__ == "__main__":
    unittest.main()
