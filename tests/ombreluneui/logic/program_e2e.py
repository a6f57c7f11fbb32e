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


def wait_for(predicate, timeout=20.0, step=0.1):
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

    def notifications(self):
        return [{"summary": n["summary"], "body": n["body"]}
                for n in (json.loads(line) for line in read_lines(self.notify_log))]

    def told_about(self, summary, *parts):
        """The notification with that summary whose body names every one of parts, or None."""
        for note in self.notifications():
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


def read(path):
    with open(path, "rb") as f:
        return f.read()


NOT_WRITTEN_BACK = "Changes not written back"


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
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ["HOME"], ".cache")
    digest = hashlib.sha256(os.path.abspath(encrypted).encode()).hexdigest()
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
    def test_missing_file_shows_the_box_and_exits_1(self):
        proc = self.start(os.path.join(self.desktop.work, "missing.qelvox"))
        texts = press_in_message_box(proc.pid)
        self.assertIn("Command line error, file does not exist.", texts)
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

    def test_links_on_the_viewing_road(self):
        # A symbolic link: the file it names gets the edit, the link stays.
        real = self.desktop.encrypted("real.txt", b"real content\n")
        link = os.path.join(self.desktop.work, "link.txt.qelvox")
        os.symlink(real, link)
        copy = self.view(link, "link.txt")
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
        self.assertIn(os.strerror(errno.EROFS), note["body"])
        self.assertEqual(read(encrypted), before)
        self.assertEqual(read(copy), b"edit anyway\n")

    def test_a_copy_no_application_can_open_is_removed_and_told(self):
        encrypted = self.desktop.encrypted("data.xyz", os.urandom(3000))
        copy = viewing_copy(encrypted, "data.xyz")
        viewer = self.start(encrypted)
        texts = press_in_message_box(viewer.pid)
        self.assertIn("Failed to start the editor application for the file.", texts)
        self.assertIn(copy, self.desktop.opened())
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.dirname(copy))), "the plain copy stayed")
        self.assertIsNone(viewer.poll(), "the viewing instance keeps running")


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

    def test_a_start_that_cannot_serve_exits_1(self):
        if not can_act_as_another_user():
            self.skipTest("needs root and setpriv to plant a folder as another user")
        shared, env = self.shared_temporary_folder()
        planted = os.path.join(shared, "obpyx-%d" % os.geteuid())
        subprocess.run(as_nobody(["/bin/mkdir", "-m", "0777", planted]), check=True)
        encrypted = self.desktop.encrypted("planted.txt", b"text\n")
        proc = self.desktop.start(encrypted, env=env)
        self.procs = getattr(self, "procs", []) + [proc]
        texts = press_in_message_box(proc.pid)
        self.assertIn("An unexpected error has occured.", texts)
        self.assertEqual(proc.wait(timeout=20), 1)
        self.assertEqual(os.listdir(planted), [])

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
        self.assertIn("Ran 1 test", output)
        self.assertNotIn("skipped", output)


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
