#!/usr/bin/python3
"""A failed encryption or decryption says why, in the user's language: a full disk, a read-only
file system, a name or path too long for the system, an input that is not a regular file, and the
system's own words for every other cause, in the language of the message around them. Every name
that fits can be written."""
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cli_harness import CliTestCase, DE, EN, STRONG

REASONS = {
    "en": {
        "no_space": "no space left on the device",
        "read_only": "the file system is read-only",
        "name_too_long": "the file name or path is too long",
        "permission": "permission denied",
        "not_regular": "not a regular file (a named pipe, a socket, a device or a folder)",
    },
    "de": {
        "no_space": "kein Speicherplatz mehr auf dem Gerät",
        "read_only": "das Dateisystem ist schreibgeschützt",
        "name_too_long": "der Dateiname oder Pfad ist zu lang",
        "permission": "keine Berechtigung",
        "not_regular": "keine reguläre Datei (eine benannte Pipe, ein Socket, ein Gerät oder ein Ordner)",
    },
}
TEXTS = {"en": EN, "de": DE}


def with_reason(lang, key, path, reason):
    return "%s %s (%s)" % (TEXTS[lang][key], path, REASONS[lang][reason])


class FileNameTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.guid = self.import_key("Work")

    def test_every_name_that_fits_is_encrypted_and_decrypted(self):
        data = b"long name\n" * 100
        for length, in_place in ((242, False), (248, False), (249, True), (255, True)):
            with self.subTest(length=length, in_place=in_place):
                name = "n" * length
                self.write(name, data)
                if in_place:
                    self.assertRun(["/E", name, "/N", "Work", "/X"])
                    self.assertRun(["/D", name, "/S"])
                    self.assertEqual(sorted(os.listdir(self.work)), [name])
                else:
                    self.assertRun(["/E", name, "/N", "Work"])
                    os.remove(self.path(name))
                    self.assertRun(["/D", name + ".qelvox", "/S"])
                    self.assertEqual(sorted(os.listdir(self.work)), sorted([name, name + ".qelvox"]))
                    os.remove(self.path(name + ".qelvox"))
                self.assertEqual(self.read(name), data)
                os.remove(self.path(name))

    def test_a_name_whose_output_cannot_exist_is_refused_as_too_long(self):
        name = "n" * 249
        self.write(name, b"data")
        for lang in ("en", "de"):
            with self.subTest(lang=lang):
                self.assertFails(["/E", name, "/N", "Work"],
                                 with_reason(lang, "encrypt_failed", self.path(name), "name_too_long"), lang=lang)
                self.assertFails(["/E", name, "Secr3t!pass"],
                                 with_reason(lang, "encrypt_failed", self.path(name), "name_too_long"), lang=lang)
        self.assertEqual(os.listdir(self.work), [name])

    def test_a_path_longer_than_the_system_allows_is_refused_as_too_long(self):
        # Folders of 200 bytes each, deep enough that the absolute path passes 4096 bytes.
        fd = os.open(self.work, os.O_RDONLY | os.O_DIRECTORY)
        depth = 0
        try:
            while len(self.work) + depth * 201 < 4200:
                os.mkdir("d" * 200, dir_fd=fd)
                inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
                depth += 1
            with os.fdopen(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"deep")
            deep = os.path.join(self.work, *(["d" * 200] * depth))
        finally:
            os.close(fd)
        path = os.path.join(deep, "f")
        self.assertGreater(len(path), 4096)
        for args, key in (["/E", path, "/N", "Work"], "encrypt_failed"), (["/D", path, "/S"], "decrypt_failed"):
            with self.subTest(args[0]):
                self.assertFails(args, with_reason("en", key, path, "name_too_long"))


def system_text(error, env):
    """The C library's own text for error in the language that env chooses for a program that
    takes its locale from the environment; None when that locale does not exist here."""
    code = ("import locale, os, sys\n"
            "try:\n"
            "    locale.setlocale(locale.LC_ALL, '')\n"
            "except locale.Error:\n"
            "    sys.exit(3)\n"
            "sys.stdout.buffer.write(os.strerror(%d).encode('utf-8'))\n" % error)
    proc = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, timeout=60)
    if proc.returncode == 3:
        return None
    proc.check_returncode()
    return proc.stdout.decode("utf-8")


class SystemTextTest(CliTestCase):
    """Reasons without a text of the program's own come in the system's words, in the language of
    the program's message."""

    def setUp(self):
        super().setUp()
        os.symlink("loop", self.path("loop"))

    def environment(self, **values):
        env = dict(self.env)
        env.pop("LANGUAGE", None)
        env.update(values)
        return env

    def test_the_system_text_is_in_the_language_of_the_message(self):
        english = system_text(errno.ELOOP, self.environment(LANG="C.UTF-8"))
        german = system_text(errno.ELOOP, self.environment(LANGUAGE="de", LANG="C.UTF-8"))
        if german == english:
            self.skipTest("the C library has no German texts here (locales package missing)")
        cases = [
            ({"LANGUAGE": "de"}, "de", german),
            ({"LANGUAGE": "de_AT:en", "LANG": "en_US.UTF-8"}, "de", german),
            ({"LANGUAGE": "en", "LANG": "de_DE.UTF-8"}, "en", english),
            ({"LANGUAGE": "fr", "LANG": "de_DE.UTF-8"}, "en", english),
            # A set but empty LANGUAGE chooses English messages, and English system texts.
            ({"LANGUAGE": "", "LANG": "de_DE.UTF-8"}, "en", english),
            ({"LANG": "C.UTF-8"}, "en", english),
        ]
        if system_text(errno.ELOOP, self.environment(LANG="de_DE.UTF-8")) is None:
            print("de_DE.UTF-8 is not generated here (scripts/install-deps.sh generates it): "
                  "German chosen by LANG alone is not checked", file=sys.stderr)
        else:
            cases.append(({"LANG": "de_DE.UTF-8"}, "de", german))
            cases.append(({"LC_ALL": "de_DE.UTF-8", "LANG": "C.UTF-8"}, "en", english))
        texts = {"en": EN, "de": DE}
        for env, lang, reason in cases:
            with self.subTest(env=env):
                run_env = {"LANGUAGE": None}
                run_env.update(env)
                self.assertFails(["/E", "loop", STRONG],
                                 "%s %s (%s)" % (texts[lang]["encrypt_failed"], self.path("loop"), reason),
                                 env=run_env)
                self.assertFails(["/D", "loop", "/S"],
                                 "%s %s (%s)" % (texts[lang]["decrypt_failed"], self.path("loop"), reason),
                                 env=run_env)

    def test_an_input_that_is_not_a_regular_file_is_named_so_before_a_password_is_asked(self):
        os.mkfifo(self.path("pipe"))
        os.mkdir(self.path("folder"))
        guid = self.import_key("Work")
        inputs = [self.path("pipe"), self.path("folder"), "/dev/null"]
        for path in inputs:
            for args in (["/E", path], ["/E", path, STRONG], ["/E", path, "/N", "Work"],
                         ["/E", path, "/G", guid, "/X"]):
                for lang, env in (("en", {}), ("de", {"LANGUAGE": "de"})):
                    with self.subTest(args=args, lang=lang):
                        self.assertFails(args, with_reason(lang, "encrypt_failed", path, "not_regular"),
                                         env=env)
            for args in (["/D", path], ["/D", path, STRONG], ["/D", path, "/S"]):
                for lang, env in (("en", {}), ("de", {"LANGUAGE": "de"})):
                    with self.subTest(args=args, lang=lang):
                        self.assertFails(args, with_reason(lang, "decrypt_failed", path, "not_regular"),
                                         env=env)
        self.assertEqual(sorted(os.listdir(self.work)), ["folder", "loop", "pipe"])
        self.assertEqual(os.listdir(self.path("folder")), [])


class FullDiskTest(CliTestCase):
    """Real small file systems (tmpfs), mounted by root."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        self.mount = tempfile.mkdtemp(prefix="ob-cli-small-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.mount, True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", self.mount], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])
        self.guid = self.import_key("Work")

    def test_a_full_disk_and_a_read_only_file_system_are_named(self):
        path = os.path.join(self.mount, "full.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(600 * 1024))
        for lang in ("en", "de"):
            with self.subTest("full", lang=lang):
                self.assertFails(["/E", path, "/N", "Work"],
                                 with_reason(lang, "encrypt_failed", path, "no_space"), lang=lang)
                self.assertFails(["/E", path, "/N", "Work", "/X"],
                                 with_reason(lang, "encrypt_failed", path, "no_space"), lang=lang)
                self.assertEqual(os.listdir(self.mount), ["full.bin"])
        subprocess.run(["mount", "-o", "remount,ro", self.mount], check=True)
        for lang in ("en", "de"):
            with self.subTest("read-only", lang=lang):
                self.assertFails(["/E", path, "/N", "Work"],
                                 with_reason(lang, "encrypt_failed", path, "read_only"), lang=lang)
        self.assertEqual(os.listdir(self.mount), ["full.bin"])


if __name__ == "__main__":
    unittest.main()
