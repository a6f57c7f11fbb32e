#!/usr/bin/python3
"""The desktop program as a process: start-up, messages, the viewing road with its single
instance and 'open file' hand-over, the write-back of a saved copy, the end on SIGTERM and the
start lines in syslog. Keys and encrypted files are made with the real command-line program.
A stand-in xdg-open first in PATH records what the program opens; a notification service of our
own on the session bus records what it announces; message boxes are answered through the
accessibility bus.

Runs inside run-ui-test.sh --gui --keyring (fresh HOME, TMPDIR and XDG folders, Xvfb, a private
session bus with a Secret Service). Usage: program_e2e.py UI_PROGRAM CLI_PROGRAM [TEST...]
"""
import errno
import fcntl
import getpass
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPTS = os.path.join(TESTS, "..", "scripts")
# The stand-in xdg-open and the notification recorder shared with the end-to-end tests.
E2E = os.path.join(TESTS, "e2e")
sys.path.insert(0, TESTS)
from other_user import NOBODY, ReachableCopies, as_nobody, can_act_as_another_user  # noqa: E402
KEY_NAME = "Viewer"
PASSWORD = "Probe-Passw0rd!"
UI = CLI = None


# Waits for the event itself, with a limit that a loaded machine meets.
def wait_for(predicate, timeout=60.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def signal_held_back(pid, sig):
    """True once process pid blocks sig or has a handler for it (SigBlk, SigCgt in /proc)."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith(("SigBlk:", "SigCgt:")) and int(line.split()[1], 16) & (1 << (sig - 1)):
                    return True
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Desktop:
    """Environment shared by the cases: stand-in xdg-open, notification recorder, one key."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="ob-program-")
        self.opened_log = os.path.join(self.work, "opened.log")
        self.notify_log = os.path.join(self.work, "notified.log")
        self.env = dict(os.environ)
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["PATH"] = os.path.join(E2E, "bin") + os.pathsep + self.env.get("PATH", "")
        self.env["OB_XDG_OPEN_LOG"] = self.opened_log
        # Documents of this type have no default application.
        self.env["OB_XDG_OPEN_NO_APP"] = "xyz"
        self.env["LANGUAGE"] = "en_US.UTF-8"
        self.notifier = subprocess.Popen(["/usr/bin/python3", os.path.join(E2E, "notify_service.py"),
                                          self.notify_log], stdout=subprocess.PIPE, env=self.env)
        if self.notifier.stdout.readline().decode().strip() != "ready":
            raise RuntimeError("the notification service did not start")
        self.cli("/A", KEY_NAME, PASSWORD)

    def close(self):
        self.notifier.terminate()
        self.notifier.wait()
        self.notifier.stdout.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def cli(self, *args):
        proc = subprocess.run([CLI] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        if proc.returncode != 0:
            raise RuntimeError("ombrelune %r failed: %s" % (args, proc.stdout.decode(errors="replace")))

    def encrypted(self, name, content):
        """A file encrypted with the stored key, in a folder of its own."""
        folder = tempfile.mkdtemp(dir=self.work)
        plain = os.path.join(folder, name)
        with open(plain, "wb") as f:
            f.write(content)
        self.cli("/E", plain, "/N", KEY_NAME)
        os.remove(plain)
        return plain + ".qelvox"

    def decrypted_content(self, encrypted):
        folder = tempfile.mkdtemp(dir=self.work)
        copy = os.path.join(folder, os.path.basename(encrypted))
        shutil.copy(encrypted, copy)
        self.cli("/D", copy, "/S")
        with open(copy[: -len(".qelvox")], "rb") as f:
            return f.read()

    def start(self, *args, env=None, **popen):
        return subprocess.Popen([UI] + list(args), env=env or self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, **popen)

    def opened(self):
        return read_lines(self.opened_log)

    def records(self):
        """Every notification as the service received it: icon, urgency and all."""
        return [json.loads(line) for line in read_lines(self.notify_log)]

    def notifications(self):
        return [{"summary": n["summary"], "body": n["body"]} for n in self.records()]

    def told_about(self, summary, *parts):
        """The notification with that summary whose body names every one of parts, or None."""
        for note in self.records():
            if note["summary"] == summary and all(part in note["body"] for part in parts):
                return note
        return None


def save(path, content, mtime_ns=None):
    """Saves as an editor that writes a new file and renames it over the old one does, with the
    modification time set when given."""
    temporary = os.path.join(os.path.dirname(path), ".%s.new" % os.path.basename(path))
    with open(temporary, "wb") as f:
        f.write(content)
    if mtime_ns is not None:
        os.utime(temporary, ns=(mtime_ns, mtime_ns))
    os.rename(temporary, path)


def markup(text):
    """text as a notification body must carry it: the service reads bodies as markup."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def read(path):
    with open(path, "rb") as f:
        return f.read()


NOT_WRITTEN_BACK = "Changes not written back"
MADE_ANEW = "File made anew"
KEPT_ASIDE = "Copy kept aside"


def own_folder_for(path, uid):
    os.chown(path, uid, uid)
    return path


class ForAnotherUser:
    """Copies of what another user runs, laid out as in the checkout, in a folder every user may
    enter (the checkout's may be closed to them): this script with the helpers it uses, the
    keyring wrapper, and both programs, the desktop one with the images and documents it reads
    from its own folder."""

    def __init__(self, test):
        copies = ReachableCopies(prefix="ob-for-other-user-")
        test.addCleanup(copies.close)
        self.script = copies.add(os.path.abspath(__file__), "tests/ombreluneui/logic/program_e2e.py")
        copies.add(os.path.join(TESTS, "other_user.py"), "tests/other_user.py")
        copies.add(os.path.join(E2E, "bin"), "tests/e2e/bin")
        copies.add(os.path.join(E2E, "notify_service.py"), "tests/e2e/notify_service.py")
        self.keyring = copies.add(os.path.join(SCRIPTS, "with-keyring.sh"), "scripts/with-keyring.sh")
        self.ui = copies.add(UI, "bin/ombreluneui", beside=("*.png", "*.pdf", "License.txt"))
        self.cli = copies.add(CLI, "bin/ombrelune")


def viewing_copy(encrypted, name):
    """Where the copy of an encrypted file lies: its folder is named after the file the path
    resolves to, so that every route to one file meets one copy."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache")
    digest = hashlib.sha256(os.path.realpath(encrypted).encode()).hexdigest()
    return os.path.join(cache, "obpyx", digest, name)


# The key database's page cipher: AES-256-CBC per 4096-byte page, the key SHA-256 of the secret
# the keyring holds (in base64), the IV these fixed 16 bytes.
DATABASE_IV = bytes.fromhex("5b1ec7932a6fd048813ce5179a740db6")
KEYRING_ENTRY = ["name", "JqVxeAfdjru"]


def recorded_time(encrypted, env):
    """The modification time the key database records for the viewing copy of encrypted, as the
    text stored ("YYYY-MM-DD HH:MM:SS.nnnnnnnnn", UTC), read from a deciphered snapshot of the
    database; None when there is no record, or the snapshot caught the program writing."""
    import base64
    import sqlite3
    sys.path.insert(0, os.path.join(TESTS, "common"))
    import keydb_decipher
    text = subprocess.run(["secret-tool", "lookup"] + KEYRING_ENTRY, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60).stdout
    key = hashlib.sha256(base64.b64decode(text)).digest()
    data = read(os.path.join(env["XDG_CONFIG_HOME"], "obpyx", "config.dat"))
    page = keydb_decipher.PAGE
    if not data or len(data) % page:
        return None
    plain = b"".join(keydb_decipher.decipher(key, DATABASE_IV, data[i:i + page]) for i in range(0, len(data), page))
    digest = hashlib.sha256(os.path.abspath(encrypted).encode()).hexdigest()
    with tempfile.NamedTemporaryFile(suffix=".db") as snapshot:
        snapshot.write(plain)
        snapshot.flush()
        try:
            connection = sqlite3.connect("file:%s?mode=ro" % snapshot.name, uri=True)
            try:
                row = connection.execute("SELECT MODIFICATIONDATE FROM OBSERVEDFILES WHERE HASH = ?",
                                         (digest,)).fetchone()
            finally:
                connection.close()
        except sqlite3.DatabaseError:
            return None
    return row[0] if row else None


def record_text(seconds, nanoseconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds)) + ".%09d" % nanoseconds


def lock_path():
    return os.path.join(os.environ["HOME"], "ombreluneui-" + getpass.getuser())


def socket_path():
    return os.path.join(os.environ["XDG_RUNTIME_DIR"], "ObPyx_OpenFile_Service")


def lock_is_free():
    try:
        fd = os.open(lock_path(), os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def press_in_message_box(pid, button="OK", timeout=30.0):
    """Finds the message box of process pid on the accessibility bus, returns its texts and
    presses button."""
    import pyatspi

    def find_box():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            for j in range(app.childCount):
                window = app.getChildAtIndex(j)
                if window is not None and window.getRoleName() in ("alert", "dialog"):
                    return window
        return None

    box = wait_for(find_box, timeout)
    if box is None:
        raise AssertionError("no message box of process %d" % pid)
    texts = []

    def collect(node):
        try:
            if node.getRoleName() == "label" and node.name:
                texts.append(node.name)
        except Exception:
            pass
        return False

    pyatspi.findDescendant(box, collect)
    ok = pyatspi.findDescendant(box, lambda n: n.getRoleName() == "push button" and
                                n.name.replace("_", "") == button)
    if ok is None:
        raise AssertionError("no %s button in the box: %r" % (button, texts))
    ok.queryAction().doAction(0)
    return texts


_DESKTOP = None


def shared_desktop():
    """One Desktop (and one stored key) for every case of the run."""
    global _DESKTOP
    if _DESKTOP is None:
        _DESKTOP = Desktop()
    return _DESKTOP


def tearDownModule():
    if _DESKTOP is not None:
        _DESKTOP.close()


class ProgramCase(unittest.TestCase):
    """Every program a case starts is ended with the case."""
    desktop = None

    @classmethod
    def setUpClass(cls):
        cls.desktop = shared_desktop()

    def tearDown(self):
        # No viewing instance outlives a case.
        for proc in getattr(self, "procs", []):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            proc.stdout.close()

    def start(self, *args):
        proc = self.desktop.start(*args)
        self.procs = getattr(self, "procs", []) + [proc]
        return proc


class ProgramTest(ProgramCase):
    def test_a_path_that_holds_no_file_to_open_is_named_with_why_and_exits_1(self):
        # A file that is gone, or a folder on its way that is (a stale entry double-clicked); a
        # named pipe or a folder under the encrypted file's name, which is no missing file.
        os.mkfifo(os.path.join(self.desktop.work, "pipe.qelvox"))
        os.mkdir(os.path.join(self.desktop.work, "folder.qelvox"))
        missing = "Command line error, file does not exist."
        not_regular = "not a regular file (a named pipe, a socket, a device or a folder)"
        cases = [
            ("missing.qelvox", "en_US.UTF-8", missing),
            (os.path.join("gone-folder", "missing.qelvox"), "en_US.UTF-8", missing),
            ("fehlt.qelvox", "de_DE.UTF-8", "Fehler in der Kommandozeile, Datei existiert nicht."),
            ("pipe.qelvox", "en_US.UTF-8", not_regular),
            ("folder.qelvox", "de_DE.UTF-8",
             "keine reguläre Datei (eine benannte Pipe, ein Socket, ein Gerät oder ein Ordner)"),
        ]
        for name, language, told in cases:
            with self.subTest(name):
                path = os.path.join(self.desktop.work, name)
                proc = self.desktop.start(path, env=dict(self.desktop.env, LANGUAGE=language))
                self.procs = getattr(self, "procs", []) + [proc]
                texts = press_in_message_box(proc.pid)
                text = next((t for t in texts if told in t), None)
                self.assertIsNotNone(text, texts)
                self.assertIn(path, text)
                if told not in (missing, "Fehler in der Kommandozeile, Datei existiert nicht."):
                    # Someone who double-clicked a file learns what it is, not of a command line.
                    self.assertNotIn("does not exist", text)
                    self.assertNotIn("Command line", text)
                    self.assertNotIn("Kommandozeile", text)
                self.assertEqual(proc.wait(timeout=20), 1)

    def test_a_path_longer_than_the_system_allows_is_named_as_too_long(self):
        # Folders of 200 bytes each, deep enough that the path passes 4096 bytes.
        top = tempfile.mkdtemp(dir=self.desktop.work)
        fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
        depth = 0
        try:
            while len(top) + depth * 201 < 4200:
                os.mkdir("d" * 200, dir_fd=fd)
                inner = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = inner
                depth += 1
            os.close(os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
        path = os.path.join(top, *(["d" * 200] * depth + ["f.txt"]))
        proc = self.start(path)
        texts = press_in_message_box(proc.pid)
        self.assertIn("Command line error: %s (the file name or path is too long)." % path, texts)
        self.assertEqual(proc.wait(timeout=20), 1)

    def test_lost_keyring_secret_is_shown_and_nothing_is_replaced(self):
        """The keyring lost the key database's secret while the database remains: the program
        says so and ends with 1; no new secret is made, the database stays as it was."""
        entry = ["name", "JqVxeAfdjru"]
        env = self.desktop.env

        def keyring(*args, text=None):
            return subprocess.run(["secret-tool"] + list(args) + entry, input=text, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout

        database = os.path.join(env["XDG_CONFIG_HOME"], "obpyx", "config.dat")
        with open(database, "rb") as f:
            before = f.read()
        saved = keyring("lookup")
        self.assertNotEqual(saved, b"")
        keyring("clear")
        try:
            proc = self.start()
            texts = press_in_message_box(proc.pid)
            self.assertTrue(any(t.startswith("The keyring no longer holds the secret of the key database")
                                and t.endswith(database) for t in texts), texts)
            self.assertEqual(proc.wait(timeout=20), 1)
            self.assertEqual(keyring("lookup"), b"")
            with open(database, "rb") as f:
                self.assertEqual(f.read(), before)
        finally:
            keyring("clear")
            keyring("store", "--label=JqVxeAfdjru", "xdg:schema", "org.example.Password", text=saved)
        self.desktop.cli("/L")

    def test_no_secret_service_is_told_as_such(self):
        """No keyring answers on the session bus: the program says so, with the advice to run it
        where a keyring runs (never to move the key database away), ends with 1 and leaves the
        database as it was. The accessibility bus is handed over directly."""
        env = dict(self.desktop.env)
        a11y = subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply=literal",
                               "/org/a11y/bus", "org.a11y.Bus.GetAddress"], env=env, stdout=subprocess.PIPE,
                              timeout=60, check=True).stdout.decode().strip()
        env["AT_SPI_BUS_ADDRESS"] = a11y
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.desktop.work, "no-bus")
        database = os.path.join(env["XDG_CONFIG_HOME"], "obpyx", "config.dat")
        with open(database, "rb") as f:
            before = f.read()
        proc = self.desktop.start(env=env)
        self.procs = getattr(self, "procs", []) + [proc]
        texts = press_in_message_box(proc.pid)
        self.assertTrue(any(t.startswith("No keyring (Secret Service) can be reached") and t.endswith(database)
                            for t in texts), texts)
        self.assertEqual(proc.wait(timeout=20), 1)
        with open(database, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_key_database_that_cannot_be_used_is_named_at_the_viewing_start(self):
        """A folder stands where the key database should be: the viewing start says that the key
        database could not be used, with its path and the reason, asks for no password and
        leaves the copy an earlier view made (which an editor may still show) as it is."""
        folder = tempfile.mkdtemp(dir=self.desktop.work)
        plain = os.path.join(folder, "kept.txt")
        with open(plain, "wb") as f:
            f.write(b"viewed before\n")
        self.desktop.cli("/E", plain, PASSWORD)
        os.remove(plain)
        encrypted = plain + ".qelvox"
        copy = viewing_copy(encrypted, "kept.txt")
        os.makedirs(os.path.dirname(copy))
        with open(copy, "wb") as f:
            f.write(b"shown by an editor\n")
        env = self.desktop.env
        database = os.path.join(env["XDG_CONFIG_HOME"], "obpyx", "config.dat")
        os.rename(database, database + ".aside")
        os.mkdir(database)

        def restore():
            os.rmdir(database)
            os.rename(database + ".aside", database)
        self.addCleanup(restore)
        proc = self.start(encrypted)
        texts = press_in_message_box(proc.pid)
        self.assertIn("The key database could not be used: %s (Is a directory)" % database, texts)
        self.assertEqual(read(copy), b"shown by an editor\n")
        self.assertEqual(os.listdir(os.path.dirname(copy)), ["kept.txt"])
        self.assertNotIn(copy, self.desktop.opened())

    def test_without_a_display_the_program_says_so_on_standard_error_and_exits_1(self):
        """No display can be opened (a start over SSH, a display that is gone, or one named by
        the toolkit's --display option that does not exist): the program's own message on
        standard error, in the user's language, exit status 1, and nothing else done: no
        settings folder is made and the keyring is not asked."""
        told = {
            "en": "No display (X11 or Wayland) can be reached, so the program's windows cannot be shown. "
                  "Start it in a desktop session, where DISPLAY or WAYLAND_DISPLAY names the display; on a "
                  "command line without a display, use ombrelune.\n",
            "de": "Es ist keine Anzeige (X11 oder Wayland) erreichbar, daher können die Fenster des Programms "
                  "nicht angezeigt werden. Starten Sie es in einer Desktop-Sitzung, in der DISPLAY oder "
                  "WAYLAND_DISPLAY die Anzeige nennt; auf einer Kommandozeile ohne Anzeige verwenden Sie "
                  "ombrelune.\n",
        }
        encrypted = self.desktop.encrypted("nodisplay.txt", b"no display\n")
        config = os.path.join(self.desktop.work, "no-display-config")
        cases = [
            ({"DISPLAY": None, "WAYLAND_DISPLAY": None}, [], "en"),
            ({"DISPLAY": None, "WAYLAND_DISPLAY": None}, [encrypted], "de"),
            ({"DISPLAY": ":4242", "WAYLAND_DISPLAY": None}, [encrypted], "en"),
            ({}, ["--display=:4242", encrypted], "de"),
        ]
        for changes, args, lang in cases:
            with self.subTest(changes=changes, args=args, lang=lang):
                env = dict(self.desktop.env, XDG_CONFIG_HOME=config,
                           LANG="de_DE.UTF-8" if lang == "de" else "en_US.UTF-8")
                env.pop("LANGUAGE", None)
                for name, value in changes.items():
                    if value is None:
                        env.pop(name, None)
                    else:
                        env[name] = value
                proc = subprocess.run([UI] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr.decode("utf-8")), (1, b"", told[lang]))
                self.assertFalse(os.path.exists(config), "nothing was set up")

    def test_file_name_not_utf8_is_refused_with_a_message_and_exit_1(self):
        """A file name is bytes; one that is not valid UTF-8 is refused by name, with status 1,
        whether or not a viewing instance runs, and never opens a window for another task."""
        import pyatspi

        def bad_name(folder, good):
            bad = os.path.join(os.fsencode(folder), b"bad\xff\xfe.txt.qelvox")
            os.rename(good, bad)
            return bad

        def windows_of(pid):
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == pid:
                        return [app.getChildAtIndex(j).getRoleName() for j in range(app.childCount)]
                except Exception:
                    continue
            return []

        def expected(name):
            # The name as given, each byte that is not UTF-8 written as \\xNN.
            folder = os.path.dirname(name).decode()
            return 'The file name "%s/bad\\xFF\\xFE.txt.qelvox" is not valid UTF-8 text' % folder

        encrypted = self.desktop.encrypted("bad.txt", b"named in bytes\n")
        bad = bad_name(os.path.dirname(encrypted), encrypted)
        plain_folder = tempfile.mkdtemp(dir=self.desktop.work)
        plain = os.path.join(plain_folder, "plain.txt")
        with open(plain, "wb") as f:
            f.write(b"plain\n")
        bad_plain = bad_name(plain_folder, plain)
        for name in (bad, bad_plain):
            with self.subTest(name=name):
                proc = self.start(name)
                self.assertTrue(wait_for(lambda: windows_of(proc.pid)), "no window")
                self.assertTrue(all(role in ("alert", "dialog") for role in windows_of(proc.pid)),
                                windows_of(proc.pid))
                texts = press_in_message_box(proc.pid)
                self.assertTrue(any(t.startswith(expected(name)) for t in texts), texts)
                self.assertEqual(proc.wait(timeout=20), 1)

        # Handed to a running viewing instance: the second start refuses it the same way and
        # hands nothing over; the viewer opens nothing more and keeps running.
        good = self.desktop.encrypted("good.txt", b"good\n")
        viewer = self.start(good)
        self.assertTrue(wait_for(lambda: viewing_copy(good, "good.txt") in self.desktop.opened()))
        opened = self.desktop.opened()
        second = self.start(bad)
        texts = press_in_message_box(second.pid)
        self.assertTrue(any(t.startswith(expected(bad)) for t in texts), texts)
        self.assertEqual(second.wait(timeout=20), 1)
        time.sleep(1)
        self.assertEqual(self.desktop.opened(), opened)
        self.assertEqual(windows_of(viewer.pid), [])
        self.assertIsNone(viewer.poll())
        with open(bad, "rb") as f:
            self.assertTrue(f.read().startswith(b"vexmor(R) Ombrelune encrypted fi"))

    def test_viewing_road_hand_over_write_back_and_sigterm(self):
        first = self.desktop.encrypted("notes.txt", b"first version\n")
        second = self.desktop.encrypted("other.txt", b"other file\n")
        first_copy = viewing_copy(first, "notes.txt")
        second_copy = viewing_copy(second, "other.txt")

        viewer = self.start(first)
        self.assertTrue(wait_for(lambda: first_copy in self.desktop.opened()), self.desktop.opened())
        with open(first_copy, "rb") as f:
            self.assertEqual(f.read(), b"first version\n")
        self.assertFalse(lock_is_free())
        self.assertTrue(os.path.exists(socket_path()))

        # A second start hands its path over and ends at once.
        second_start = self.start(second)
        self.assertEqual(second_start.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: second_copy in self.desktop.opened()), self.desktop.opened())
        self.assertIsNone(viewer.poll())

        # The user saves the first copy: the encrypted file follows, also within the second the
        # copy was recorded in (the record holds nanoseconds).
        before = os.stat(first).st_mtime_ns
        with open(first_copy, "wb") as f:
            f.write(b"edited in the viewer\n")
        self.assertTrue(wait_for(lambda: os.stat(first).st_mtime_ns != before), "not written back")
        self.assertEqual(self.desktop.decrypted_content(first), b"edited in the viewer\n")

        # A save just before a logout's SIGTERM is written back by the end of the program.
        with open(second_copy, "wb") as f:
            f.write(b"saved before the logout\n")
        viewer.send_signal(signal.SIGTERM)
        self.assertEqual(viewer.wait(timeout=30), 0)
        self.assertEqual(self.desktop.decrypted_content(second), b"saved before the logout\n")
        self.assertTrue(lock_is_free())
        self.assertFalse(os.path.exists(socket_path()))

    def test_the_viewed_files_name_leaves_the_argument_list(self):
        """The viewing instance may run for days: the path it was started with is cleared from
        its argument list, which every user of the machine sees (ps), once it has been taken."""
        encrypted = self.desktop.encrypted("private-name.txt", b"text\n")
        copy = viewing_copy(encrypted, "private-name.txt")
        viewer = self.start(encrypted)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        with open("/proc/%d/cmdline" % viewer.pid, "rb") as f:
            arguments = f.read()
        self.assertNotIn(b"private-name", arguments)
        self.assertEqual([a for a in arguments.split(b"\0") if a], [UI.encode()])
        # The file was taken as given: a save is written back into it.
        save(copy, b"edited\n")
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) == b"edited\n", timeout=30))

    def test_files_handed_over_while_the_password_window_waits_are_opened_after_it(self):
        """The main window asks for the password of the first file; a file with a stored key and
        another password file are handed over meanwhile. The window keeps its file; once the
        password is typed, the files open in the order they came, and the window asks for the
        second password file."""
        sys.path.insert(0, E2E)
        import atspi_driver as ui
        folder = tempfile.mkdtemp(dir=self.desktop.work)

        def password_file(name, password):
            plain = os.path.join(folder, name)
            with open(plain, "wb") as f:
                f.write(name.encode() + b" text\n")
            self.desktop.cli("/E", plain, password)
            os.remove(plain)
            return plain + ".qelvox"

        waiting = password_file("waiting.txt", "Wait-Passw0rd!1")
        later = password_file("later.txt", "Later-Passw0rd!1")
        stored = self.desktop.encrypted("stored.txt", b"stored.txt text\n")
        copies = {path: viewing_copy(path, os.path.basename(path)[: -len(".qelvox")])
                  for path in (waiting, stored, later)}

        def opened_in_order():
            return [line for line in self.desktop.opened() if line in copies.values()]

        viewer = self.start(waiting)
        app = ui.find_app(viewer.pid)
        window = ui.window_with(app, "password text", None, timeout=30)
        for path in (stored, later):
            handed = self.start(path)
            self.assertEqual(handed.wait(timeout=30), 0)
        time.sleep(1.5)
        self.assertEqual(opened_in_order(), [])
        self.assertTrue(ui.is_showing(window), "the password window went away")

        ui.set_text(ui.find(window, "password text"), "Wait-Passw0rd!1")
        ui.press(ui.find(window, "push button", "Open"))
        self.assertTrue(wait_for(lambda: len(opened_in_order()) >= 2, 60), opened_in_order())
        self.assertEqual(opened_in_order(), [copies[waiting], copies[stored]])
        window = ui.window_with(app, "password text", None, timeout=30)
        ui.set_text(ui.find(window, "password text"), "Later-Passw0rd!1")
        ui.press(ui.find(window, "push button", "Open"))
        self.assertTrue(wait_for(lambda: len(opened_in_order()) >= 3, 60), opened_in_order())
        self.assertEqual(opened_in_order(), [copies[waiting], copies[stored], copies[later]])
        for path, copy in copies.items():
            self.assertEqual(read(copy), os.path.basename(copy).encode() + b" text\n")
        self.assertIsNone(viewer.poll())

    def test_termination_signals_end_the_program_normally(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig):
                proc = self.start()
                # Early, while the program is still starting: as soon as main has held the signal
                # back (before that the loader is at work and no program can catch it), it ends
                # the program normally, whether or not the application watches for it yet.
                self.assertTrue(wait_for(lambda: signal_held_back(proc.pid, sig), 30, 0.005),
                                "the program never held the signal back")
                self.assertIsNone(proc.poll())
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=30), 0)

    def test_plain_file_is_encrypted_with_notification_and_exit_0(self):
        import pyatspi
        folder = tempfile.mkdtemp(dir=self.desktop.work)
        plain = os.path.join(folder, "letter.txt")
        with open(plain, "wb") as f:
            f.write(b"dear reader\n")
        proc = self.start(plain)

        def ok_button():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is None or app.get_process_id() != proc.pid:
                        continue
                except Exception:
                    continue
                button = pyatspi.findDescendant(app, lambda n: n.getRoleName() == "push button" and
                                                n.name.replace("_", "").replace("&", "") == "Encrypt")
                if button is not None and button.getState().contains(pyatspi.STATE_SENSITIVE):
                    return button
            return None

        button = wait_for(ok_button, 30)
        self.assertIsNotNone(button, "no enabled Encrypt button")
        button.queryAction().doAction(0)
        self.assertEqual(proc.wait(timeout=60), 0)
        output = proc.stdout.read().decode(errors="replace")
        self.assertTrue(self.desktop.notifications(), output)
        self.assertEqual(self.desktop.notifications()[-1],
                         {"summary": "File encrypted", "body": plain + ".qelvox"})
        # A success keeps the information icon and low urgency.
        self.assertEqual((self.desktop.records()[-1]["icon"], self.desktop.records()[-1]["urgency"]),
                         ("dialog-information", 0))
        self.assertEqual(self.desktop.decrypted_content(plain + ".qelvox"), b"dear reader\n")


class ViewingRoadTest(ProgramCase):
    """Write-backs go only where they may, and every one that cannot is told."""

    def view(self, encrypted, name):
        copy = viewing_copy(encrypted, name)
        if not hasattr(self, "viewer") or self.viewer.poll() is not None:
            self.viewer = self.start(encrypted)
        else:
            handed = self.start(encrypted)
            self.assertEqual(handed.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        return copy

    def test_a_write_back_replaces_only_the_encrypted_file_it_came_from(self):
        cases = [
            ("a plain file took its place", "plain"),
            ("a folder took its place", "folder"),
            ("it was deleted", "deleted"),
        ]
        for what, kind in cases:
            with self.subTest(what):
                encrypted = self.desktop.encrypted("%s.txt" % kind, b"opened text\n")
                copy = self.view(encrypted, "%s.txt" % kind)
                if kind == "plain":
                    other = os.path.join(os.path.dirname(encrypted), "other.txt")
                    with open(other, "wb") as f:
                        f.write(b"someone else's text\n")
                    os.rename(other, encrypted)
                elif kind == "folder":
                    os.remove(encrypted)
                    os.mkdir(encrypted)
                else:
                    os.remove(encrypted)
                save(copy, b"the user's edit\n")
                if kind == "deleted":
                    self.assertTrue(wait_for(lambda: os.path.isfile(encrypted)), "not made anew")
                    self.assertEqual(wait_for(lambda: self.desktop.decrypted_content(encrypted) ==
                                              b"the user's edit\n" or None, 20), True)
                    continue
                note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
                self.assertIsNotNone(note, self.desktop.notifications())
                self.assertIn("another file has taken the place of the encrypted file", note["body"])
                if kind == "plain":
                    self.assertEqual(read(encrypted), b"someone else's text\n")
                else:
                    self.assertTrue(os.path.isdir(encrypted))
                self.assertEqual(read(copy), b"the user's edit\n")

    def test_a_failed_write_back_is_told_as_a_failure_with_its_names_as_they_are(self):
        """The service shows bodies as markup: names with "&", "<" and ">" arrive escaped, so the
        user reads them as they are. A failure carries the error icon and critical urgency."""
        made = self.desktop.encrypted("i>.txt", b"opened text\n")
        # The encrypted file's path ends in "a&b<i>x</i>.txt.qelvox".
        folder = os.path.join(os.path.dirname(made), "a&b<i>x<")
        os.mkdir(folder)
        encrypted = os.path.join(folder, os.path.basename(made))
        os.rename(made, encrypted)
        copy = self.view(encrypted, "i>.txt")
        other = os.path.join(folder, "other.txt")
        with open(other, "wb") as f:
            f.write(b"someone else's text\n")
        os.rename(other, encrypted)
        save(copy, b"the user's edit\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, markup(encrypted), markup(copy)))
        self.assertIsNotNone(note, self.desktop.records())
        self.assertNotIn("<i>", note["body"])
        self.assertEqual((note["icon"], note["urgency"]), ("dialog-error", 2), note)
        self.assertEqual(read(copy), b"the user's edit\n")

    def test_links_on_the_viewing_road(self):
        # A symbolic link: the file it names gets the edit, the link stays.
        real = self.desktop.encrypted("real.txt", b"real content\n")
        link = os.path.join(self.desktop.work, "link.txt.qelvox")
        os.symlink(real, link)
        copy = self.view(link, "real.txt")
        save(copy, b"edited through the link\n")
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(real) == b"edited through the link\n"),
                        "the file the link names did not get the edit")
        self.assertTrue(os.path.islink(link))

        # A hard link: viewed read-only with a note that says why; a save anyway splits nothing.
        first = self.desktop.encrypted("hard.txt", b"shared content\n")
        second = os.path.join(os.path.dirname(first), "hard-too.txt.qelvox")
        os.link(first, second)
        before = read(first)
        copy = self.view(first, "hard.txt")
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o400)
        note = wait_for(lambda: self.desktop.told_about("Opened read-only", first))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("more than one name", note["body"])
        os.chmod(copy, 0o600)
        save(copy, b"one name only\n")
        self.assertIsNotNone(wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, first, "hard link")),
                             self.desktop.notifications())
        self.assertEqual(read(first), before)
        self.assertEqual(os.stat(second).st_nlink, 2)

    def swap_in_link(self, path, target):
        """Puts a symbolic link to target in the place of path, as anyone who may rename entries
        in its folder can."""
        temporary = path + ".swap"
        os.symlink(target, temporary)
        os.rename(temporary, path)

    def test_a_link_swapped_in_never_leads_the_write_back_to_another_file(self):
        doc = self.desktop.encrypted("doc1.txt", b"doc one\n")
        private = self.desktop.encrypted("other.txt", b"private text under the same key\n")
        copy = self.view(doc, "doc1.txt")
        before = read(private)
        self.swap_in_link(doc, private)
        save(copy, b"doc one, edited\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, doc, copy, private))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertEqual(read(private), before)
        self.assertTrue(os.path.islink(doc))
        self.assertEqual(read(copy), b"doc one, edited\n")

    def test_a_file_is_never_made_anew_through_a_link(self):
        doc = self.desktop.encrypted("gone.txt", b"gone soon\n")
        copy = self.view(doc, "gone.txt")
        autostart = tempfile.mkdtemp(dir=self.desktop.work)
        evil = os.path.join(autostart, "evil.desktop")
        os.remove(doc)
        os.symlink(evil, doc)
        save(copy, b"the user's edit\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, doc, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("symbolic link", note["body"])
        self.assertFalse(os.path.lexists(evil), "a file was made through the link")
        self.assertTrue(os.path.islink(doc))
        self.assertEqual(read(copy), b"the user's edit\n")

    def test_a_renamed_file_is_made_anew_and_told(self):
        original = self.desktop.encrypted("r.txt", b"r as opened\n")
        renamed = os.path.join(os.path.dirname(original), "r2.txt.qelvox")
        copy = self.view(original, "r.txt")
        os.rename(original, renamed)
        save(copy, b"r edited\n")
        note = wait_for(lambda: self.desktop.told_about(MADE_ANEW, original))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertEqual(self.desktop.decrypted_content(original), b"r edited\n")
        self.assertEqual(self.desktop.decrypted_content(renamed), b"r as opened\n")

    def test_two_routes_to_one_file_meet_one_copy_and_later_changes_are_never_undone(self):
        u = self.desktop.encrypted("u.txt", b"u as opened\n")
        copy = self.view(u, "u.txt")
        link = os.path.join(self.desktop.work, "route.qelvox")
        os.symlink(u, link)
        handed = self.start(link)
        self.assertEqual(handed.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: self.desktop.opened().count(copy) == 2), self.desktop.opened())

        # Changes that reach the encrypted file after its copy was made (written in place, under
        # the same key) are never undone by a save of that copy.
        elsewhere = self.desktop.encrypted("u.txt", b"changed by another route\n")
        with open(u, "r+b") as f:
            f.truncate(0)
            f.write(read(elsewhere))
        save(copy, b"stale edit\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, u, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("changed after", note["body"])
        self.assertEqual(self.desktop.decrypted_content(u), b"changed by another route\n")
        self.assertEqual(read(copy), b"stale edit\n")

    def test_opening_a_viewed_file_again_shows_its_copy_as_it_is(self):
        """An editor that shows the copy (with unsaved changes, say) is not disturbed by a second
        open: a copy that holds what the encrypted file holds, made from that file as it still
        is, is neither rewritten nor replaced, and the application is asked to show it again.
        A file that changed since gets a new copy."""
        cases = [
            ("nothing changed", None, b"as opened\n"),
            ("a save written back", "save", b"the user's edit\n"),
            ("a status change of the encrypted file", "chmod", b"as opened\n"),
            ("another version of the file took its place", "replace", b"another version\n"),
        ]
        for what, change, shown in cases:
            with self.subTest(what):
                name = "again-%s.txt" % (change or "none")
                encrypted = self.desktop.encrypted(name, b"as opened\n")
                copy = self.view(encrypted, name)
                if change == "save":
                    save(copy, b"the user's edit\n")
                    self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) ==
                                             b"the user's edit\n"), "not written back")
                elif change == "chmod":
                    os.chmod(encrypted, 0o640)
                elif change == "replace":
                    other = self.desktop.encrypted(name, b"another version\n")
                    os.rename(other, encrypted)
                before = os.stat(copy)
                handed = self.start(encrypted)
                self.assertEqual(handed.wait(timeout=30), 0)
                self.assertTrue(wait_for(lambda: self.desktop.opened().count(copy) == 2), self.desktop.opened())
                after = os.stat(copy)
                self.assertEqual(read(copy), shown)
                same = (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
                self.assertEqual(same, change != "replace", "the copy was %s" % ("kept" if same else "rewritten"))
        self.assertIsNone(self.viewer.poll())

    def test_a_refusal_no_later_save_can_lift_says_where_the_edit_is_and_what_to_do(self):
        """No save of the copy gets past these refusals until the user acts: the note says so,
        names the copy and says what to do, and says what happened to the encrypted file."""
        def changed_in_place(encrypted, name):
            elsewhere = self.desktop.encrypted(name, b"changed by another route\n")
            with open(encrypted, "r+b") as f:
                f.truncate(0)
                f.write(read(elsewhere))

        def another_file_moved_in(encrypted, name):
            other = os.path.join(os.path.dirname(encrypted), "other.txt")
            with open(other, "wb") as f:
                f.write(b"someone else's text\n")
            os.rename(other, encrypted)

        def written_back_by_an_earlier_version(encrypted, name):
            # As an earlier version writes a saved copy back: a new file under the copy's key,
            # renamed over the encrypted file, of which the record learns nothing.
            made = self.desktop.encrypted(name, b"the first save\n")
            os.rename(made, encrypted)

        cases = [
            ("the encrypted file changed since", changed_in_place, "changed after the copy was made"),
            ("another file took its place", another_file_moved_in, "another file has taken the place"),
            ("an earlier version wrote the copy back", written_back_by_an_earlier_version,
             "this program did not record the new file; writing the copy could undo"),
        ]
        for number, (what, act, reason) in enumerate(cases):
            with self.subTest(what):
                name = "waits%d.txt" % number
                encrypted = self.desktop.encrypted(name, b"as opened\n")
                copy = self.view(encrypted, name)
                act(encrypted, name)
                before = read(encrypted)
                save(copy, b"the user's edit\n")
                note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
                self.assertIsNotNone(note, self.desktop.notifications())
                body = note["body"]
                self.assertIn(reason, body)
                self.assertNotIn("kept for the next try", body)
                self.assertIn("Saving again will not change that", body)
                self.assertIn("then open the file again", body)
                self.assertEqual(read(encrypted), before)
                self.assertEqual(read(copy), b"the user's edit\n")

    def test_a_copy_in_use_outlives_its_day_and_a_file_at_its_place_is_never_overwritten(self):
        locked = self.desktop.encrypted("doc.txt", b"doc text\n")
        held = self.desktop.encrypted("held.txt", b"held text\n")
        locked_copy = self.view(locked, "doc.txt")
        held_copy = self.view(held, "held.txt")
        # An editor's lock file beside one copy; the other is held open by a process of the user.
        lock = os.path.join(os.path.dirname(locked_copy), ".~lock.doc.txt#")
        with open(lock, "w") as f:
            f.write("editor lock\n")
        holder = open(held_copy, "rb")
        self.addCleanup(holder.close)
        # Both records are more than a day old by the last scan, at the end.
        old = time.time() - 3 * 86400
        for copy in (locked_copy, held_copy):
            os.utime(copy, (old, old))
        self.viewer.send_signal(signal.SIGTERM)
        self.assertEqual(self.viewer.wait(timeout=30), 0)
        for path in (locked_copy, lock, held_copy):
            self.assertTrue(os.path.exists(path), path)
        holder.close()

        # A file at the place of a copy that no record names (saved by an editor after its copy
        # had gone) is never overwritten by a new view.
        x = self.desktop.encrypted("x.txt", b"x as encrypted\n")
        place = viewing_copy(x, "x.txt")
        os.makedirs(os.path.dirname(place), mode=0o755)
        with open(place, "wb") as f:
            f.write(b"saved by an editor after its copy had gone\n")
        copy = self.view(x, "x.txt")
        self.assertEqual(read(copy), b"x as encrypted\n")
        kept = [os.path.join(os.path.dirname(place), n) for n in os.listdir(os.path.dirname(place)) if n != "x.txt"]
        self.assertEqual([read(k) for k in kept], [b"saved by an editor after its copy had gone\n"])
        note = wait_for(lambda: self.desktop.told_about(KEPT_ASIDE, x, kept[0]))
        self.assertIsNotNone(note, self.desktop.notifications())

    def test_a_second_save_within_the_same_second_survives_a_crash(self):
        encrypted = self.desktop.encrypted("crash.txt", b"original\n")
        copy = self.view(encrypted, "crash.txt")
        second = int(time.time()) + 2
        save(copy, b"save1\n", second * 10**9)
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) == b"save1\n"))
        # The record holds save1's time to the nanosecond before the program stops: save2 then
        # differs from the record only in its fraction of a second.
        env = self.desktop.env
        self.assertEqual(wait_for(lambda: recorded_time(encrypted, env) == record_text(second, 0) or None), True,
                         recorded_time(encrypted, env))
        self.viewer.send_signal(signal.SIGSTOP)
        save(copy, b"save2\n", second * 10**9 + 304000000)
        self.viewer.kill()
        self.viewer.wait()
        # The next start's scan finds save2.
        other = self.desktop.encrypted("next.txt", b"next\n")
        self.view(other, "next.txt")
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) == b"save2\n"),
                        "the second save was lost")
        self.assertEqual(wait_for(lambda: recorded_time(encrypted, env) == record_text(second, 304000000) or None),
                         True, recorded_time(encrypted, env))

    def test_a_file_on_a_read_only_mount_gets_a_read_only_copy_and_is_never_written_back(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare for a read-only mount of its own")
        encrypted = self.desktop.encrypted("mounted.txt", b"on a read-only mount\n")
        before = read(encrypted)
        copy = viewing_copy(encrypted, "mounted.txt")
        # The program sees the file's folder through a read-only bind mount of its own.
        mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" || exit 77; shift; exec "$@"'
        viewer = subprocess.Popen(["unshare", "--mount", "sh", "-c", mount, "sh", os.path.dirname(encrypted), UI,
                                   encrypted], env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.procs = getattr(self, "procs", []) + [viewer]
        opened = wait_for(lambda: copy in self.desktop.opened() or viewer.poll() is not None)
        if viewer.poll() == 77:
            self.skipTest("no private mount namespace here")
        self.assertTrue(opened and copy in self.desktop.opened(), self.desktop.opened())
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o400)
        os.chmod(copy, 0o600)
        save(copy, b"edit anyway\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("the file system is read-only", note["body"])
        self.assertEqual(read(encrypted), before)
        self.assertEqual(read(copy), b"edit anyway\n")

    def test_a_write_back_keeps_the_access_list_and_user_attributes(self):
        if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
            self.skipTest("needs the acl tools")
        encrypted = self.desktop.encrypted("shared.txt", b"shared text\n")
        os.chmod(encrypted, 0o640)
        subprocess.run(["setfacl", "-m", "g::---,u:nobody:r--,m::r--", encrypted], check=True)
        os.setxattr(encrypted, "user.origin", b"kept")

        def access_list():
            out = subprocess.run(["getfacl", "-c", "-p", encrypted], check=True, stdout=subprocess.PIPE,
                                 text=True).stdout
            return [line for line in out.splitlines() if line]

        before = access_list()
        inode = os.stat(encrypted).st_ino
        copy = self.view(encrypted, "shared.txt")
        save(copy, b"edited shared text\n")
        self.assertTrue(wait_for(lambda: os.stat(encrypted).st_ino != inode), "not written back")
        self.assertEqual(access_list(), before)
        self.assertIn("user:nobody:r--", before)
        self.assertEqual(os.stat(encrypted).st_mode & 0o7777, 0o640)
        self.assertEqual(os.getxattr(encrypted, "user.origin"), b"kept")
        self.assertEqual(self.desktop.decrypted_content(encrypted), b"edited shared text\n")

    def small_file_system(self):
        """A real 1 MiB file system (tmpfs) of the case's own."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        mount = tempfile.mkdtemp(prefix="ob-small-", dir="/tmp")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", mount], check=True)
        self.addCleanup(shutil.rmtree, mount, True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        return mount

    def test_a_write_back_onto_a_full_disk_says_the_disk_is_full(self):
        mount = self.small_file_system()
        encrypted = os.path.join(mount, "full.bin.qelvox")
        shutil.copy(self.desktop.encrypted("full.bin", os.urandom(600 * 1024)), encrypted)
        before = read(encrypted)
        copy = self.view(encrypted, "full.bin")
        # The write-back needs room for a second file beside the first. The editor writes into
        # the copy itself, in two writes.
        content = os.urandom(600 * 1024)
        with open(copy, "r+b") as f:
            f.truncate(0)
            f.write(content[:300 * 1024])
            f.flush()
            os.fsync(f.fileno())
            time.sleep(0.5)
            f.write(content[300 * 1024:])
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn(": no space left on the device", note["body"])
        self.assertEqual(read(encrypted), before)
        self.assertEqual(os.listdir(mount), ["full.bin.qelvox"])
        # However often the watcher reports that one save again (the editor opens the copy for
        # writing and closes it again), the same failure of it is told once.
        for _ in range(2):
            with open(copy, "r+b"):
                pass
            time.sleep(1.5)
        told = [n for n in self.desktop.notifications()
                if n["summary"] == NOT_WRITTEN_BACK and markup(encrypted) in n["body"]]
        self.assertEqual(len(told), 1, told)

    def test_a_full_cache_names_the_copy_and_the_reason_and_leaves_no_folder(self):
        cache = self.small_file_system()
        encrypted = self.desktop.encrypted("big.bin", os.urandom(3 << 20))
        env = dict(self.desktop.env)
        env["XDG_CACHE_HOME"] = cache
        viewer = self.desktop.start(encrypted, env=env)
        self.procs = getattr(self, "procs", []) + [viewer]
        texts = press_in_message_box(viewer.pid)
        digest = hashlib.sha256(os.path.abspath(encrypted).encode()).hexdigest()
        copy = os.path.join(cache, "obpyx", digest, "big.bin")
        self.assertIn("Could not create the file %s: no space left on the device." % copy, texts)
        self.assertEqual(os.listdir(os.path.join(cache, "obpyx")), [])

    def test_a_copy_no_application_can_open_is_removed_and_told(self):
        encrypted = self.desktop.encrypted("data.xyz", os.urandom(3000))
        copy = viewing_copy(encrypted, "data.xyz")
        viewer = self.start(encrypted)
        texts = press_in_message_box(viewer.pid)
        text = next((t for t in texts if "Failed to start the editor application for the file." in t), None)
        self.assertIsNotNone(text, texts)
        # Which file, and why: no application is set for documents of its type.
        self.assertIn(encrypted, text)
        self.assertIn("No application is set to open files of its type", text)
        self.assertIn(copy, self.desktop.opened())
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.dirname(copy))), "the plain copy stayed")
        self.assertIsNone(viewer.poll(), "the viewing instance keeps running")


class CopyLifetimeTest(ProgramCase):
    """An editor that keeps its file neither open nor locked (gedit) may save the copy at any
    time: a scan never takes the copy from under it, and a save after the copy expired still
    reaches the encrypted file."""

    def view_and_quit(self, encrypted, name, age_days=0, before_quit=None):
        """Views encrypted, then quits the program as a logout does. With age_days, the copy
        looks that many days old to the last scan, which writes it back: its record then holds
        that old time, and the next run's first scan lets it expire. before_quit(copy) runs
        just before the copy is aged."""
        copy = viewing_copy(encrypted, name)
        viewer = self.start(encrypted)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        if before_quit:
            before_quit(copy)
        if age_days:
            old = time.time() - age_days * 86400
            os.utime(copy, (old, old))
        viewer.send_signal(signal.SIGTERM)
        self.assertEqual(viewer.wait(timeout=30), 0)
        return copy

    def start_again(self, name):
        """Starts the program again for another file; returns once that file's copy is open."""
        other = self.desktop.encrypted(name, b"another file\n")
        viewer = self.start(other)
        self.assertTrue(wait_for(lambda: viewing_copy(other, name) in self.desktop.opened()),
                        self.desktop.opened())
        return viewer

    def save_is_written_back(self, copy, encrypted, content, viewer):
        """Saves content as an editor does and waits until the running viewer wrote it back."""
        save(copy, content)
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) == content),
                        "the save %r was not written back" % content)
        self.assertIsNone(viewer.poll())

    def test_a_save_while_the_program_is_not_running_is_written_back_and_the_copy_stays(self):
        encrypted = self.desktop.encrypted("away.txt", b"as opened\n")
        copy = self.view_and_quit(encrypted, "away.txt")
        # Saved days before the program starts again: the copy stays a day from its write-back.
        save(copy, b"saved while the program was not running\n", int(time.time() - 3 * 86400) * 10**9)
        viewer = self.start_again("away-next.txt")
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) ==
                                 b"saved while the program was not running\n"), "not written back")
        # The editor still shows the copy: it stays, and its next save is written back too.
        time.sleep(1)
        self.assertEqual(read(copy), b"saved while the program was not running\n")
        self.save_is_written_back(copy, encrypted, b"the editor's next save\n", viewer)

    def test_a_save_after_the_copy_expired_reaches_the_encrypted_file(self):
        encrypted = self.desktop.encrypted("late.txt", b"as opened\n")
        copy = self.view_and_quit(encrypted, "late.txt", age_days=3)
        # The next start's scan lets the copy expire: the copy is gone, its folder stays,
        # private and empty, so that the editor can still save there.
        viewer = self.start_again("late-next.txt")
        self.assertFalse(os.path.exists(copy))
        folder = os.path.dirname(copy)
        self.assertTrue(os.path.isdir(folder), "the folder of the expired copy went")
        self.assertEqual(os.listdir(folder), [])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.save_is_written_back(copy, encrypted, b"saved a day later\n", viewer)

    def test_files_beside_an_expired_copy_are_kept_and_told(self):
        encrypted = self.desktop.encrypted("beside.txt", b"as opened\n")
        copy = viewing_copy(encrypted, "beside.txt")
        folder = os.path.dirname(copy)
        backup = os.path.join(folder, "beside.txt~")

        def editor_backup(_):
            with open(backup, "wb") as f:
                f.write(b"an editor's backup\n")

        self.view_and_quit(encrypted, "beside.txt", age_days=3, before_quit=editor_backup)
        self.start_again("beside-next.txt")
        note = wait_for(lambda: self.desktop.told_about("Viewing copy kept", folder, "beside.txt~"))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("remove them", note["body"])
        self.assertEqual(read(copy), b"as opened\n")
        self.assertEqual(read(backup), b"an editor's backup\n")


class SocketFolderTest(ProgramCase):
    """The 'open file' socket lives in a folder of the user's own."""

    def shared_temporary_folder(self):
        shared = tempfile.mkdtemp(prefix="ob-shared-tmp-", dir="/tmp")
        os.chmod(shared, 0o1777)
        self.addCleanup(shutil.rmtree, shared, True)
        env = dict(self.desktop.env)
        env["TMPDIR"] = shared
        env.pop("XDG_RUNTIME_DIR", None)
        return shared, env

    def test_a_planted_socket_folder_is_passed_by(self):
        """Whatever stands at obpyx-<uid> under the temporary folder (another user's folder when
        one can be planted as another user, else a plain file), the viewing start serves from a
        folder of the user's own under the cache home, and a second start hands its file over
        there; nothing goes into what was planted."""
        shared, env = self.shared_temporary_folder()
        planted = os.path.join(shared, "obpyx-%d" % os.geteuid())
        if can_act_as_another_user():
            subprocess.run(as_nobody(["/bin/mkdir", "-m", "0777", planted]), check=True)
        else:
            with open(planted, "w") as f:
                f.write("planted\n")
        first = self.desktop.encrypted("planted.txt", b"text\n")
        second = self.desktop.encrypted("handed.txt", b"handed\n")
        viewer = self.desktop.start(first, env=env)
        self.procs = getattr(self, "procs", []) + [viewer]
        self.assertTrue(wait_for(lambda: viewing_copy(first, "planted.txt") in self.desktop.opened()),
                        self.desktop.opened())
        cache_home = env.get("XDG_CACHE_HOME") or os.path.join(env["HOME"], ".cache")
        self.assertTrue(os.path.exists(os.path.join(cache_home, "obpyx-socket", "ObPyx_OpenFile_Service")))
        handed = self.desktop.start(second, env=env)
        self.procs.append(handed)
        self.assertEqual(handed.wait(timeout=30), 0)
        self.assertTrue(wait_for(lambda: viewing_copy(second, "handed.txt") in self.desktop.opened()),
                        self.desktop.opened())
        self.assertIsNone(viewer.poll())
        if os.path.isdir(planted):
            self.assertEqual(os.listdir(planted), [])
        else:
            self.assertEqual(read(planted), b"planted\n")

    def test_when_no_folder_can_hold_the_socket_the_start_says_which_and_why(self):
        shared, env = self.shared_temporary_folder()
        planted = os.path.join(shared, "obpyx-%d" % os.geteuid())
        with open(planted, "w") as f:
            f.write("planted\n")
        cache_home = tempfile.mkdtemp(prefix="ob-cache-home-", dir=self.desktop.work)
        env["XDG_CACHE_HOME"] = cache_home
        fallback = os.path.join(cache_home, "obpyx-socket")
        os.symlink(shared, fallback)
        encrypted = self.desktop.encrypted("nowhere.txt", b"text\n")
        proc = self.desktop.start(encrypted, env=env)
        self.procs = getattr(self, "procs", []) + [proc]
        text = "\n".join(press_in_message_box(proc.pid))
        self.assertIn("Files cannot be opened for viewing", text)
        self.assertIn(planted, text)
        self.assertIn(fallback, text)
        self.assertIn("a link or not a folder", text)
        self.assertEqual(proc.wait(timeout=20), 1)
        self.assertEqual(read(planted), b"planted\n")
        self.assertEqual(sorted(os.listdir(shared)), [os.path.basename(planted)])

    def test_two_users_sharing_the_temporary_folder_each_view(self):
        if not can_act_as_another_user():
            self.skipTest("needs root and setpriv to act as another user")
        shared, env = self.shared_temporary_folder()
        mine = self.desktop.encrypted("mine.txt", b"mine\n")
        viewer = self.desktop.start(mine, env=env)
        self.procs = getattr(self, "procs", []) + [viewer]
        self.assertTrue(wait_for(lambda: viewing_copy(mine, "mine.txt") in self.desktop.opened()))
        self.assertTrue(os.path.exists(os.path.join(shared, "obpyx-%d" % os.geteuid(), "ObPyx_OpenFile_Service")))

        # The other user views a pass-phrase file of their own: a viewing instance of their own
        # starts (it asks for the password), beside this user's.
        home = own_folder_for(tempfile.mkdtemp(prefix="ob-other-home-", dir="/tmp"), NOBODY)
        self.addCleanup(shutil.rmtree, home, True)
        theirs = os.path.join(home, "theirs.txt")
        with open(theirs, "wb") as f:
            f.write(b"theirs\n")
        self.desktop.cli("/E", theirs, "Their-Passw0rd!")
        os.chown(theirs + ".qelvox", NOBODY, NOBODY)
        other_env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": shared, "LANGUAGE": "en_US.UTF-8",
                     "XDG_CONFIG_HOME": home + "/.config", "XDG_CACHE_HOME": home + "/.cache"}
        theirs_to_run = ForAnotherUser(self)
        # No XDG_RUNTIME_DIR, as on systems without one: both users fall back to the temporary folder.
        other = subprocess.Popen(as_nobody([theirs_to_run.keyring, "/usr/bin/env", "-u", "XDG_RUNTIME_DIR",
                                            "xvfb-run", "-a", theirs_to_run.ui, theirs + ".qelvox"]), env=other_env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            socket = os.path.join(shared, "obpyx-%d" % NOBODY, "ObPyx_OpenFile_Service")
            served = wait_for(lambda: os.path.exists(socket) or other.poll() is not None, 60) and other.poll() is None
            if not (served and os.path.exists(socket)):
                if other.poll() is None:
                    os.killpg(other.pid, signal.SIGTERM)
                self.fail("the other user's viewing start did not serve: %s" % other.stdout.read().decode(errors="replace"))
        finally:
            if other.poll() is None:
                os.killpg(other.pid, signal.SIGTERM)
            try:
                other.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(other.pid, signal.SIGKILL)
                other.wait()
            other.stdout.close()
        self.assertIsNone(viewer.poll())


class StalledKeyringTest(ProgramCase):
    """The keyring stops answering (its daemon stopped, as a hung Secret Service): the program
    neither ends late nor hands a file over late for it."""

    def stop_keyring(self):
        """Stops the Secret Service on the session bus until the case ends: calls to it wait."""
        answer = subprocess.run(["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply=literal",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                 "string:org.freedesktop.secrets"], env=self.desktop.env, stdout=subprocess.PIPE,
                                timeout=60, check=True).stdout.decode().split()
        pid = int(answer[-1])
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        return pid

    def watch_keyring_calls(self):
        """A monitor of the method calls sent to the Secret Service; wait_for_call waits for one."""
        monitor = subprocess.Popen(["dbus-monitor", "--session", "--monitor",
                                    "type='method_call',interface='org.freedesktop.Secret.Service'"],
                                   env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(monitor.stdout.close)
        self.addCleanup(monitor.wait)
        self.addCleanup(monitor.terminate)
        # The monitor is in place once it has printed its own connection's greeting.
        self.assertTrue(monitor.stdout.readline(), "dbus-monitor printed nothing")
        return monitor

    def wait_for_call(self, monitor):
        import select
        end = time.monotonic() + 60
        while time.monotonic() < end:
            ready, _, _ = select.select([monitor.stdout], [], [], 1)
            if ready:
                line = monitor.stdout.readline()
                if not line:
                    break
                if line.startswith(b"method call") and b"interface=org.freedesktop.Secret.Service" in line:
                    return line
        self.fail("no call reached the keyring")

    def test_one_sigterm_ends_the_viewer_while_the_keyring_hangs_and_the_next_start_writes_the_save_back(self):
        encrypted = self.desktop.encrypted("stalled.txt", b"before the stall\n")
        copy = viewing_copy(encrypted, "stalled.txt")
        viewer = self.start(encrypted)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        monitor = self.watch_keyring_calls()
        keyring = self.stop_keyring()
        # The save's write-back asks the keyring for the key database's secret, and waits.
        save(copy, b"saved while the keyring hangs\n")
        self.wait_for_call(monitor)
        viewer.send_signal(signal.SIGTERM)
        self.assertEqual(viewer.wait(timeout=20), 0)
        self.assertTrue(lock_is_free())
        self.assertEqual(read(copy), b"saved while the keyring hangs\n")
        # Once the keyring answers again, the next start writes the save back.
        os.kill(keyring, signal.SIGCONT)
        self.assertEqual(self.desktop.decrypted_content(encrypted), b"before the stall\n")
        self.start(encrypted)
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) ==
                                 b"saved while the keyring hangs\n", timeout=30))

    def test_a_start_whose_keyring_does_not_answer_says_so(self):
        """Once the bus's time limit for the keyring's answer has run out, the start says that the
        keyring did not answer (not that none can be reached), and ends with 1."""
        database = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "obpyx", "config.dat")
        self.stop_keyring()
        proc = self.start()
        texts = press_in_message_box(proc.pid, timeout=180)
        self.assertTrue(any(t.startswith("The keyring (Secret Service) did not answer") and t.endswith(database)
                            for t in texts), texts)
        self.assertEqual(proc.wait(timeout=20), 1)

    def test_a_second_start_hands_its_file_over_while_the_keyring_hangs(self):
        first = self.desktop.encrypted("first-viewed.txt", b"first\n")
        second = self.desktop.encrypted("handed-over.txt", b"handed over\n")
        second_copy = viewing_copy(second, "handed-over.txt")
        viewer = self.start(first)
        self.assertTrue(wait_for(lambda: viewing_copy(first, "first-viewed.txt") in self.desktop.opened()),
                        self.desktop.opened())
        keyring = self.stop_keyring()
        handed = self.start(second)
        # It needs no key: it ends while the keyring still hangs.
        self.assertEqual(handed.wait(timeout=20), 0)
        os.kill(keyring, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: second_copy in self.desktop.opened(), timeout=60), self.desktop.opened())
        self.assertEqual(read(second_copy), b"handed over\n")
        self.assertIsNone(viewer.poll())


class UnprivilegedTest(ProgramCase):
    """Permission cases; root may write anything, so these run as an unprivileged user (a root run
    starts them so through OtherUserTest)."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() == 0:
            raise unittest.SkipTest("runs as an unprivileged user, started by OtherUserTest")
        super().setUpClass()

    def test_a_copy_of_a_file_that_may_not_be_replaced_is_read_only_and_never_written_back(self):
        cases = [
            ("the folder is not writable", "folder"),
            ("the file is read-only", "file"),
        ]
        viewer = None
        for what, kind in cases:
            with self.subTest(what):
                encrypted = self.desktop.encrypted("ro-%s.txt" % kind, b"protected\n")
                folder = os.path.dirname(encrypted)
                if kind == "folder":
                    os.chmod(folder, 0o555)
                    self.addCleanup(os.chmod, folder, 0o755)
                else:
                    os.chmod(encrypted, 0o444)
                before = read(encrypted)
                copy = viewing_copy(encrypted, "ro-%s.txt" % kind)
                proc = self.start(encrypted)
                if viewer is None:
                    viewer = proc
                else:
                    self.assertEqual(proc.wait(timeout=30), 0)
                self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
                self.assertEqual(os.stat(copy).st_mode & 0o777, 0o400)
                os.chmod(copy, 0o600)
                save(copy, b"edit anyway\n")
                note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
                self.assertIsNotNone(note, self.desktop.notifications())
                self.assertEqual(read(encrypted), before)
                self.assertEqual(read(copy), b"edit anyway\n")
                if kind == "file":
                    self.assertEqual(os.stat(encrypted).st_mode & 0o777, 0o444)

    def test_an_encrypted_file_its_owner_may_no_longer_read_is_told_so_with_the_reason(self):
        # chmod 200 while the copy is viewed: nothing can tell whether the file is still the one
        # the copy came from, so it is left alone, and the user learns why.
        encrypted = self.desktop.encrypted("write-only.txt", b"protected\n")
        copy = viewing_copy(encrypted, "write-only.txt")
        self.start(encrypted)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        os.chmod(encrypted, 0o200)
        self.addCleanup(os.chmod, encrypted, 0o600)
        save(copy, b"an edit\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("the encrypted file cannot be read: permission denied", note["body"])
        self.assertNotIn("changed after the copy was made", note["body"])
        os.chmod(encrypted, 0o600)
        self.assertEqual(self.desktop.decrypted_content(encrypted), b"protected\n")
        self.assertEqual(read(copy), b"an edit\n")

    def test_an_encrypted_file_the_user_may_not_read_is_named_with_the_reason(self):
        encrypted = self.desktop.encrypted("unreadable.txt", b"protected\n")
        os.chmod(encrypted, 0o200)
        self.addCleanup(os.chmod, encrypted, 0o600)
        cases = [
            ("en_US.UTF-8", "Failed to determine the encryption state of the file %s: permission denied." % encrypted),
            ("de_DE.UTF-8",
             "Der Verschlüsselungsstatus der Datei %s kann nicht ermittelt werden: keine Berechtigung." % encrypted),
        ]
        for language, told in cases:
            with self.subTest(language):
                proc = self.desktop.start(encrypted, env=dict(self.desktop.env, LANGUAGE=language))
                self.procs = getattr(self, "procs", []) + [proc]
                texts = press_in_message_box(proc.pid)
                self.assertIn(told, texts)
                self.assertEqual(proc.wait(timeout=20), 0)
        self.assertNotIn(viewing_copy(encrypted, "unreadable.txt"), self.desktop.opened())

    def test_a_key_database_that_may_not_be_opened_is_told_so_not_as_a_missing_key(self):
        encrypted = self.desktop.encrypted("locked-out.txt", b"protected\n")
        copy = viewing_copy(encrypted, "locked-out.txt")
        self.start(encrypted)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        env = self.desktop.env
        database = os.path.join(env.get("XDG_CONFIG_HOME") or os.path.join(env["HOME"], ".config"), "obpyx",
                                "config.dat")
        os.chmod(database, 0o000)
        self.addCleanup(os.chmod, database, 0o600)
        save(copy, b"an edit\n")
        note = wait_for(lambda: self.desktop.told_about(NOT_WRITTEN_BACK, encrypted, copy))
        self.assertIsNotNone(note, self.desktop.notifications())
        self.assertIn("the key database cannot be opened: permission denied", note["body"])
        self.assertNotIn("its key is no longer stored", note["body"])
        # Once it may be opened again, the next save is written back.
        os.chmod(database, 0o600)
        save(copy, b"the edit again\n")
        self.assertTrue(wait_for(lambda: self.desktop.decrypted_content(encrypted) == b"the edit again\n"))


    def test_a_key_database_its_owner_may_not_read_is_named_at_the_viewing_start(self):
        """A client-format file, which only its stored key opens, viewed while the key database
        may not be read: the start names the key database and the reason, not a key that is not
        available."""
        folder = tempfile.mkdtemp(dir=self.desktop.work)
        path = os.path.join(folder, "client.txt")
        with open(path, "wb") as f:
            f.write(b"client format\n")
        self.desktop.cli("/E", path, "/N", KEY_NAME, "/X")
        env = self.desktop.env
        database = os.path.join(env.get("XDG_CONFIG_HOME") or os.path.join(env["HOME"], ".config"), "obpyx",
                                "config.dat")
        os.chmod(database, 0o000)
        self.addCleanup(os.chmod, database, 0o600)
        proc = self.start(path)
        texts = press_in_message_box(proc.pid)
        self.assertIn("The key database could not be used: %s (permission denied)" % database, texts)
        self.assertFalse(any("not available" in text for text in texts), texts)
        self.assertEqual(self.desktop.opened(), [line for line in self.desktop.opened() if "client.txt" not in line])


# Swaps two names in one folder (renameat2 RENAME_EXCHANGE) in a tight loop, as another member of
# the group that may write that folder: from the moment the file start exists until the file stop
# exists or the time is up. Prints the number of swaps.
SWAPPER_SCRIPT = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b, start, stop, seconds = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3], sys.argv[4], float(sys.argv[5])
end = time.monotonic() + seconds
while not os.path.exists(start) and time.monotonic() < end:
    time.sleep(0.05)
swaps = 0
while time.monotonic() < end and not os.path.exists(stop):
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        swaps += 1
# Leave the scene as it was: team a folder again.
if os.path.islink(a):
    libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE)
print(swaps)
"""


class FolderSwapWriteBackTest(ProgramCase):
    """The user views share/team/plan.txt.qelvox; another member of the group that may rename
    entries in share/ has made share/evil a link to the user's private folder and swaps share/team
    and share/evil while the user saves the copy again and again. The user's private file of the
    same name is never written; no temporary file is left anywhere. Started by OtherUserTest, which
    sets the scene and runs the swapper as a second user."""

    SAVES = 40

    @classmethod
    def setUpClass(cls):
        if os.geteuid() == 0 or "OB_SWAP_SHARE" not in os.environ:
            raise unittest.SkipTest("runs as an unprivileged user, started by OtherUserTest")
        super().setUpClass()

    def test_a_folder_swapped_on_the_path_never_steers_a_write_back_into_another_file(self):
        share, private = os.environ["OB_SWAP_SHARE"], os.environ["OB_SWAP_PRIVATE"]
        team = os.path.join(share, "team")
        files = []
        for folder in (team, private):
            plain = os.path.join(folder, "plan.txt")
            with open(plain, "wb") as f:
                f.write(b"the plan in %s\n" % os.path.basename(folder).encode())
            self.desktop.cli("/E", plain, "/N", KEY_NAME)
            os.remove(plain)
            files.append(plain + ".qelvox")
        shared, own = files
        own_before = read(own)
        copy = viewing_copy(shared, "plan.txt")
        self.start(shared)
        self.assertTrue(wait_for(lambda: copy in self.desktop.opened()), self.desktop.opened())
        with open(os.path.join(share, "start"), "w"):
            pass
        try:
            for n in range(self.SAVES):
                save(copy, b"edit %d\n" % n)
                time.sleep(0.3)
        finally:
            with open(os.path.join(share, "stop"), "w"):
                pass
        self.assertTrue(wait_for(lambda: not os.path.islink(team)), "the swapper did not end")
        # The write-back under way ends: its temporary file goes.
        def temporaries():
            return [n for folder in (team, private) for n in os.listdir(folder) if n.startswith(".ombrelune-")]
        self.assertTrue(wait_for(lambda: not temporaries()), temporaries())
        self.assertEqual(read(own), own_before, "the private file was written")
        content = self.desktop.decrypted_content(shared)
        self.assertTrue(content == b"the plan in team\n" or content.startswith(b"edit "), content)


class OtherUserTest(unittest.TestCase):
    def test_permission_cases_as_an_unprivileged_user(self):
        if not can_act_as_another_user():
            self.skipTest("not root: UnprivilegedTest runs directly")
        work = own_folder_for(tempfile.mkdtemp(prefix="ob-unprivileged-", dir="/tmp"), NOBODY)
        self.addCleanup(shutil.rmtree, work, True)
        env = {"PATH": os.environ["PATH"], "HOME": work, "TMPDIR": work, "LANGUAGE": "en_US.UTF-8"}
        to_run = ForAnotherUser(self)
        proc = subprocess.run(as_nobody([to_run.keyring, "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                         "/usr/bin/python3", to_run.script, to_run.ui, to_run.cli,
                                         "UnprivilegedTest"]),
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=400)
        output = proc.stdout.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, output)
        self.assertIn("Ran 5 tests", output)
        self.assertNotIn("skipped", output)


    def test_a_folder_swapped_by_another_group_member_as_an_unprivileged_user(self):
        if not can_act_as_another_user():
            self.skipTest("needs root to act as the user and as the other group member")
        swapper_uid = NOBODY - 1
        work = own_folder_for(tempfile.mkdtemp(prefix="ob-unprivileged-", dir="/tmp"), NOBODY)
        self.addCleanup(shutil.rmtree, work, True)
        base = tempfile.mkdtemp(prefix="ob-swap-", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        # share/: the user's, writable by the group both belong to, not sticky.
        share = os.path.join(base, "share")
        os.mkdir(share)
        os.chown(share, NOBODY, NOBODY)
        os.chmod(share, 0o770)
        team = os.path.join(share, "team")
        os.mkdir(team)
        own_folder_for(team, NOBODY)
        os.chmod(team, 0o700)
        private = os.path.join(work, "docs")
        os.mkdir(private)
        own_folder_for(private, NOBODY)
        os.chmod(private, 0o700)
        evil = os.path.join(share, "evil")
        os.symlink(private, evil)
        os.lchown(evil, swapper_uid, NOBODY)
        script = os.path.join(base, "swapper.py")
        with open(script, "w") as f:
            f.write(SWAPPER_SCRIPT)
        os.chmod(script, 0o644)
        swapper = subprocess.Popen(["/usr/bin/setpriv", "--reuid=%d" % swapper_uid, "--regid=%d" % NOBODY,
                                    "--clear-groups", "/usr/bin/python3", script, team, evil,
                                    os.path.join(share, "start"), os.path.join(share, "stop"), "200"],
                                   stdout=subprocess.PIPE, text=True)
        env = {"PATH": os.environ["PATH"], "HOME": work, "TMPDIR": work, "LANGUAGE": "en_US.UTF-8",
               "OB_SWAP_SHARE": share, "OB_SWAP_PRIVATE": private}
        to_run = ForAnotherUser(self)
        try:
            proc = subprocess.run(as_nobody([to_run.keyring, "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                             "/usr/bin/python3", to_run.script, to_run.ui, to_run.cli,
                                             "FolderSwapWriteBackTest"]),
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=400)
        finally:
            with open(os.path.join(share, "stop"), "w"):
                pass
            swaps = swapper.communicate(timeout=60)[0]
        output = proc.stdout.decode(errors="replace")
        self.assertEqual(proc.returncode, 0, output)
        self.assertIn("Ran 1 test", output)
        self.assertNotIn("skipped", output)
        self.assertGreater(int(swaps or 0), 0, "the folders were never swapped")


class SyslogTest(unittest.TestCase):
    def test_start_lines_reach_syslog(self):
        capture = os.path.join(SCRIPTS, "with-syslog-capture.sh")
        work = tempfile.mkdtemp(prefix="ob-syslog-")
        out = os.path.join(work, "syslog.txt")
        runner = os.path.join(work, "run.sh")
        with open(runner, "w") as f:
            f.write('#!/bin/sh\n"%s" & pid=$!\nsleep 3\nkill -TERM $pid\nwait $pid\n' % UI)
        os.chmod(runner, 0o755)
        env = dict(os.environ)
        proc = subprocess.run([capture, out, runner], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        if proc.returncode == 77:
            self.skipTest("no private mount namespace for the syslog capture")
        lines = read_lines(out)
        shutil.rmtree(work, ignore_errors=True)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        ui_lines = [line for line in lines if "[UI]" in line]
        self.assertEqual(ui_lines[:2], ["<14>ombreluneui: [UI] Ombrelune Pyx UI app 4.0.0.1256 started",
                                        "<15>ombreluneui: [UI] Verbose logging is enabled."], lines)


if __name__ == "__main__":
    UI, CLI = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
