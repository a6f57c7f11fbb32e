#!/usr/bin/python3
"""The keyring that holds the key database's secret: no Secret Service, a locked keyring, a lost
secret. Each is told with advice that fits it, only by the commands that need the key database;
work with a password alone goes on, and nothing is created or replaced. One command asks the
keyring once.

Each class runs in a keyring session of its own (scripts/with-keyring.sh). Run as root,
OtherUserKeyringTest runs the same classes again as an unprivileged user with a keyring session
of that user's own, from copies in a folder that user can reach."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cli_harness import DE, EN, HERE, PROGRAM, STRONG, CliTestCase, failure, snapshot

ENTRY = "JqVxeAfdjru"
STORED_PASSWORD = "Stored-Passw0rd!"


def keyring(*args, text=None):
    """secret-tool on the entry of the key database's secret."""
    return subprocess.run(["secret-tool"] + list(args) + ["name", ENTRY], input=text,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout


def secret_service(method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                           "--object-path", "/org/freedesktop/secrets",
                           "--method", "org.freedesktop.Secret.Service." + method] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=True,
                          text=True).stdout


def lock_default_collection():
    """Locks the keyring's default collection, as the desktop does after a while or at suspend.
    Unlocking it again needs the user (a prompt), so the keyring stays locked for the session."""
    answer = secret_service("ReadAlias", "default")
    path = answer.split("'")[1]
    secret_service("Lock", "['%s']" % path)
    return path


def private_bus(case, environment=None, service_dirs=False):
    """Starts a session bus of the test's own; returns (address, bus process). Without
    service_dirs it starts no service; with them, the desktop's services (the keyring's password
    prompt) are started on demand with environment. The bus ends with the test."""
    folder = tempfile.mkdtemp(prefix="ob-bus-")
    case.addCleanup(shutil.rmtree, folder, True)
    config = os.path.join(folder, "bus.conf")
    with open(config, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                '<busconfig><type>session</type><listen>unix:dir=%s</listen>%s\n'
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n'
                % (folder, "<standard_session_servicedirs/>" if service_dirs else ""))
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
    case.addCleanup(bus.wait)
    case.addCleanup(lambda: bus.poll() is None and bus.terminate())
    address = bus.stdout.readline().decode().strip()
    bus.stdout.close()
    case.assertTrue(address.startswith("unix:"), address)
    return address, bus


class KeyringCase(CliTestCase):
    """A key database with one stored key, a file encrypted with it and a password file."""

    def setUp(self):
        super().setUp()
        self.database = os.path.join(self.config_home, "obpyx", "config.dat")
        self.assertRun(["/A", "Work", STORED_PASSWORD])
        self.write("plain.txt", b"plain text\n")
        self.write("stored.txt", b"stored key\n")
        self.assertRun(["/E", "stored.txt", "/N", "Work"])
        os.remove(self.path("stored.txt"))
        self.python_file("pass.txt.qelvox", b"password file\n", "File-pw1")
        self.python_file("source.qelvox", b"key source\n", "Source-pw1", source_name="Imported")

    def database_bytes(self):
        with open(self.database, "rb") as f:
            return f.read()

    def assertKeyringCase(self, key):
        """Every command that needs the key database fails with the message of key and changes
        nothing; encrypting and decrypting with a password go on."""
        before_database = self.database_bytes()
        needs_database = [
            ["/L"],
            ["/A", "Home", STRONG],
            ["/A", "/F", "source.qelvox", "Source-pw1"],
            ["/P", "/N", "Work"],
            ["/P", "/G", "{00000000-0000-0000-0000-000000000000}"],
            ["/R", "/N", "Work", "Home"],
            ["/R", "/G", "{00000000-0000-0000-0000-000000000000}", "Home"],
            ["/E", "plain.txt", "/N", "Work"],
            ["/E", "plain.txt", "/G", "{00000000-0000-0000-0000-000000000000}", "/X"],
            ["/D", "stored.txt.qelvox", "/S"],
        ]
        before = snapshot(self.work)
        for i, args in enumerate(needs_database):
            lang = "de" if i % 2 else "en"
            table = DE if lang == "de" else EN
            with self.subTest(args=args, lang=lang):
                self.assertFails(args, table[key] + " " + self.database, lang=lang)
                self.assertEqual(snapshot(self.work), before, "nothing is created or replaced")

        # A password alone needs no stored key.
        self.assertRun(["/E", "plain.txt", STRONG])
        self.assertTrue(os.path.exists(self.path("plain.txt.qelvox")))
        self.assertRun(["/D", "pass.txt.qelvox", "File-pw1"])
        self.assertEqual(self.read("pass.txt"), b"password file\n")
        # A wrong password is told with the reason the stored key was not tried.
        self.assertFails(["/D", "stored.txt.qelvox", "Wrong-pw1"],
                         EN["decrypt_failed"] + " " + self.path("stored.txt.qelvox") + "\n" +
                         EN[key] + " " + self.database)
        # Before the password is asked for, the program says why it asks.
        self.assertRun(["/D", "stored.txt.qelvox"], EN[key] + " " + self.database + "\n" + "Password: " +
                       "\n" + EN["need_passphrase"] + "\n", 1, stdin=b"")
        self.assertFalse(os.path.exists(self.path("stored.txt")))
        self.assertEqual(self.database_bytes(), before_database)


class LostSecretTest(KeyringCase):
    """The keyring item of the key database's secret is gone while the database remains: no new
    secret replaces it (one could never read the database)."""

    def test_commands_that_need_the_database_say_the_secret_is_lost(self):
        keyring("clear")
        self.assertKeyringCase("error_secret_lost")
        self.assertEqual(keyring("lookup"), b"", "no new secret")

    def test_a_new_secret_for_a_database_without_content(self):
        keyring("clear")
        os.remove(self.database)
        open(self.database, "wb").close()
        self.assertRun(["/L"], EN["key_ring_empty"] + "\n")
        self.assertNotEqual(keyring("lookup"), b"")


class LockedKeyringTest(KeyringCase):
    """The keyring is locked and its unlock prompt cannot be shown (no display): the secret is
    still there, so the advice is to unlock the keyring, never to move the database away."""

    def test_commands_that_need_the_database_say_the_keyring_is_locked(self):
        saved = keyring("lookup")
        lock_default_collection()
        self.assertKeyringCase("error_keyring_locked")
        items = subprocess.run(["secret-tool", "search", "--all", "name", ENTRY], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60).stdout
        self.assertIn(b"label = " + ENTRY.encode(), items, "the secret is still stored")
        self.assertNotEqual(saved, b"")


class NoKeyringTest(KeyringCase):
    """No Secret Service: no session bus at all, or a session bus without a keyring service."""

    def private_bus_without_services(self):
        return private_bus(self)[0]

    def test_no_session_bus(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
        self.env.pop("DISPLAY", None)
        self.assertKeyringCase("error_keyring_unavailable")

    def test_a_session_bus_without_a_keyring(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.private_bus_without_services()
        self.assertKeyringCase("error_keyring_unavailable")


class BusEndTest(KeyringCase):
    """The session bus ends while a command waits for the keyring's answer (a logout, a bus that
    crashed): the command tells that no keyring can be reached, as when there is none, and is not
    ended by a signal."""

    def test_bus_ends_while_the_keyring_is_asked(self):
        before = self.database_bytes()
        cases = [(["/L"], "en"), (["/E", "plain.txt", "/N", "Work"], "de"), (["/A", "Home", STRONG], "en")]
        for args, lang in cases:
            with self.subTest(args=args, lang=lang):
                address, bus = private_bus(self)
                service = subprocess.Popen([sys.executable, os.path.join(HERE, "silent_secret_service.py"), address],
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(service.wait)
                self.addCleanup(lambda s=service: s.poll() is None and s.kill())
                self.assertEqual(service.stdout.readline(), b"ready\n")
                env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address, LANG="de_DE.UTF-8" if lang == "de" else "C.UTF-8")
                command = subprocess.Popen([PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=env, cwd=self.work)
                self.addCleanup(lambda c=command: c.poll() is None and c.kill())
                # The command waits for the keyring's answer, which never comes; then the bus ends.
                self.assertTrue(service.stdout.readline().startswith(b"called "))
                bus.kill()
                bus.wait()
                out, err = command.communicate(timeout=60)
                table = DE if lang == "de" else EN
                self.assertEqual((command.returncode, out),
                                 (1, failure(table["error_keyring_unavailable"] + " " + self.database)))
                self.assertEqual(err, b"")
        self.assertEqual(self.database_bytes(), before)
        self.assertFalse(os.path.exists(self.path("plain.txt.qelvox")))


class SilentKeyringTest(KeyringCase):
    """A Secret Service that takes every call and never answers (its program stopped or hung):
    once the bus's time limit for an answer runs out, the command says that the keyring did not
    answer, not that none can be reached, and changes nothing."""

    def test_a_keyring_that_never_answers_is_told_as_such(self):
        before = self.database_bytes()
        address, _ = private_bus(self)
        service = subprocess.Popen([sys.executable, os.path.join(HERE, "silent_secret_service.py"), address],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(service.wait)
        self.addCleanup(lambda: service.poll() is None and service.kill())
        self.addCleanup(service.stdout.close)
        self.assertEqual(service.stdout.readline(), b"ready\n")
        for lang in ("en", "de"):
            with self.subTest(lang=lang):
                env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=address,
                           LANG="de_DE.UTF-8" if lang == "de" else "C.UTF-8")
                command = subprocess.run([PROGRAM, "/L"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=env, cwd=self.work, timeout=240)
                table = DE if lang == "de" else EN
                self.assertEqual((command.returncode, command.stdout),
                                 (1, failure(table["error_keyring_no_answer"] + " " + self.database)))
                self.assertEqual(command.stderr, b"")
        self.assertEqual(self.database_bytes(), before)


class UncreatedKeyringTest(CliTestCase):
    """The keyring runs but was never set up (a user who never logged in to a desktop session,
    reaching the machine over SSH): it has no default keyring, and the window that asks for the
    password of a new one cannot be shown without a display. The user is told that, not that no
    keyring can be reached; nothing is made."""

    def test_the_default_keyring_cannot_be_made_without_a_display(self):
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.mkdir(home, 0o700)
        os.mkdir(runtime, 0o700)
        environment = {"PATH": os.environ["PATH"], "HOME": home, "XDG_RUNTIME_DIR": runtime,
                       "XDG_DATA_HOME": os.path.join(home, ".local", "share"), "LANG": "C.UTF-8"}
        address, _ = private_bus(self, environment, service_dirs=True)
        environment["DBUS_SESSION_BUS_ADDRESS"] = address
        daemon = subprocess.Popen(["gnome-keyring-daemon", "--start", "--foreground", "--components=secrets"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=environment)
        self.addCleanup(daemon.wait)
        self.addCleanup(lambda: daemon.poll() is None and daemon.terminate())
        deadline = time.monotonic() + 30
        while b"boolean true" not in subprocess.run(
                ["dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout:
            self.assertLess(time.monotonic(), deadline, "the keyring never took its name on the bus")
            time.sleep(0.05)

        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        database = os.path.join(self.config_home, "obpyx", "config.dat")
        self.write("plain.txt", b"plain\n")
        for args, lang in ((["/L"], "en"), (["/A", "Work", STRONG], "de"), (["/E", "plain.txt", "/N", "Work"], "en")):
            with self.subTest(args=args, lang=lang):
                table = DE if lang == "de" else EN
                self.assertFails(args, table["error_keyring_not_created"] + " " + database, lang=lang)
        # A password alone needs no keyring.
        self.assertRun(["/E", "plain.txt", STRONG])
        self.assertFalse(os.path.exists(database) and os.path.getsize(database) > 0, "no key database was made")
        keyrings = os.path.join(home, ".local", "share", "keyrings")
        self.assertEqual(os.listdir(keyrings) if os.path.isdir(keyrings) else [], [], "no keyring was made")


class OneLookupTest(CliTestCase):
    """A command asks the keyring for the database's secret once (a lookup is a round trip to
    the Secret Service, and a locked keyring would ask its user once more for each)."""

    def lookups(self, args):
        monitor = subprocess.Popen(["dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Secret.Service',"
                                    "member='SearchItems'"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        try:
            # The monitor's own first message tells that it listens.
            deadline = time.monotonic() + 30
            while b"NameAcquired" not in monitor.stdout.readline():
                self.assertLess(time.monotonic(), deadline, "dbus-monitor never started")
            rc, _ = self.run_cli(*args)
            self.assertEqual(rc, 0)
            # The command's calls reached the bus before it ended; a ping behind them flushes
            # them through the monitor.
            subprocess.run(["dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer.Ping"],
                           stdout=subprocess.DEVNULL, timeout=30)
        finally:
            monitor.send_signal(signal.SIGINT)
            out = monitor.communicate(timeout=30)[0]
        return out.count(b"member=SearchItems")

    def test_each_command_asks_the_keyring_once(self):
        self.assertRun(["/A", "Work", STORED_PASSWORD])
        self.write("a.txt", b"a\n")
        cases = [
            ["/E", "a.txt", "/N", "Work"],
            ["/D", "a.txt.qelvox", "/S"],
            ["/L"],
            ["/R", "/N", "Work", "Home"],
            ["/A", "Other", STRONG],
            ["/P", "/N", "Other"],
        ]
        for args in cases:
            with self.subTest(args=args):
                if args[0] == "/D":
                    os.remove(self.path("a.txt"))
                self.assertEqual(self.lookups(args), 1)
        os.remove(self.path("a.txt.qelvox"))
        self.assertEqual(self.lookups(["/E", "a.txt", STRONG]), 0, "a password needs no keyring")


NOBODY = 65534


class OtherUserKeyringTest(unittest.TestCase):
    """The keyring cases as an unprivileged user with a keyring session of that user's own."""

    def test_keyring_cases_as_an_unprivileged_user(self):
        if os.geteuid() != 0 or not os.access("/usr/bin/setpriv", os.X_OK):
            self.skipTest("not root: the keyring classes ran as this unprivileged user already")
        # The checkout may lie in a folder the other user cannot enter: what that user runs is
        # copied into a folder of its own.
        folder = tempfile.mkdtemp(prefix="ob-keyring-user-", dir="/tmp")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "tests", "cli"))
        os.makedirs(os.path.join(folder, "tests", "core"))
        for name in ("cli_harness.py", "test_cli_keyring.py"):
            shutil.copy(os.path.join(HERE, name), os.path.join(folder, "tests", "cli"))
        shutil.copy(os.path.join(HERE, "..", "core", "qelvox.py"), os.path.join(folder, "tests", "core"))
        shutil.copytree(os.path.join(HERE, "data"), os.path.join(folder, "tests", "cli", "data"))
        scripts = os.environ.get("OB_SCRIPTS_DIR") or os.path.join(HERE, "..", "..", "scripts")
        shutil.copy(os.path.join(scripts, "with-keyring.sh"), folder)
        shutil.copy(PROGRAM, os.path.join(folder, "ombrelune"))
        for root, dirs, files in os.walk(folder):
            for name in dirs + files + ["."]:
                os.chown(os.path.join(root, name), NOBODY, NOBODY)
        env = {"PATH": os.environ["PATH"], "HOME": folder, "LANG": "C.UTF-8",
               "OMBRELUNE": os.path.join(folder, "ombrelune")}
        for case in ("LostSecretTest", "LockedKeyringTest", "NoKeyringTest", "OneLookupTest"):
            with self.subTest(case):
                proc = subprocess.run(["/usr/bin/setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                                       "--clear-groups", os.path.join(folder, "with-keyring.sh"),
                                       "/usr/bin/python3", "-B", "-m", "unittest", "-v",
                                       "test_cli_keyring." + case],
                                      cwd=os.path.join(folder, "tests", "cli"), env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=500)
                output = proc.stdout.decode(errors="replace")
                self.assertEqual(proc.returncode, 0, output)
                self.assertNotIn("skipped", output)


if __name__ == "__main__":
    unittest.main()
