"""Shared fixture of the black-box tests of the command-line program.

Every test case gets a fresh working folder and a fresh settings folder (so its own key database)
and runs the real program as a process. The keyring secret lives in the Secret Service of the
session that CTest started for the test group (scripts/with-keyring.sh); all cases of a group
share it, which is what a user's desktop session does as well.
"""
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "core"))

import qelvox  # noqa: E402  (the independent reader and writer of the container format)

PROGRAM = os.environ.get("OMBRELUNE", "")
DATA = os.path.join(HERE, "data")

# A pass-phrase that meets the strength rule, and one that does not.
STRONG = "Secr3t!pass"
WEAK = "abcdefgh"

EN = {
    "cannot_find_file": "Cannot find file.",
    "output_file_exists": "Output file already exists.",
    "encrypt_failed": "Failed to encrypt:",
    "decrypt_failed": "Failed to decrypt:",
    "not_regular_file": "not a regular file (a named pipe, a socket, a device or a folder)",
    "adding_key_failed": "Failed to add key:",
    "list_keys_failed": "Failed to list the keys.",
    "purge_key_failed": "Failed to delete the specified key.",
    "rename_key_failed": "Failed to rename the specified key.",
    "already_encrypted": "File already encrypted:",
    "already_plain": "File not encrypted:",
    "error_kek_not_derived":
        "The file is encrypted with a key that is not derived from a password:",
    "need_passphrase": "Cancelled (no password entered).",
    "weak_passphrase":
        "The password does not meet the security requirements. It must have a minimum of eight "
        "symbols and contain upper and lower case characters, numbers and special characters.",
    "error_config": "Configuration error.",
    "error_multiple_keys_with_same_name":
        "Multiple keys having the same name found. Please specify the key by its GUID.",
    "error_specified_key_not_found": "Cannot find the specified key.",
    "error_key_not_available": "Key not available.",
    "key_ring_empty": "No keys available.",
    "error_key_with_name_already_exists": "A key with the same name already exists.",
    "error_no_key_in_plain_file": "No key information in plain file:",
    "error_encryption_state": "Failed to determine the encryption state of the file:",
    "error_other_key_with_same_guid":
        "Another key with the same GUID is already stored; the key of this file cannot be added:",
    "error_file_has_several_names":
        "The file has more than one name (hard links) and is not replaced in place, since its old "
        "content would remain under the other names:",
    "error_invalid_key_name":
        "A key name must not be empty or contain control characters, invisible formatting characters "
        "(such as direction marks or zero-width characters) or line separators.",
    "error_secret_lost":
        "The keyring no longer holds the secret of the key database, so its keys cannot be read. Restore the keyring's entry from a backup of the keyring; only when there is none, move the key database away to start with an empty one (its keys are then lost). The key database was left unchanged:",
    "error_keyring_locked":
        "The keyring is locked, so the secret of the key database cannot be read. Unlock the keyring (by logging in to the desktop session, or with the desktop's keyring program) and try again. The key database was left unchanged:",
    "error_keyring_unavailable":
        "No keyring (Secret Service) can be reached, so the key database cannot be opened. Run the program in a desktop session whose keyring is running and try again. The key database was left unchanged:",
    "error_keyring_failed":
        "The keyring did not give the secret of the key database, so the key database cannot be opened. Try again; when it keeps failing, check the keyring with the desktop's keyring program. The key database was left unchanged:",
    "error_keyring_no_answer":
        "The keyring (Secret Service) did not answer, so the key database cannot be opened. The keyring program may be stopped or hanging: restart it, or log in to the desktop session again, and try again. The key database was left unchanged:",
    "error_settings_folder":
        "The folder of the key database cannot be opened or created:",
    "error_no_settings_folder":
        "Neither XDG_CONFIG_HOME nor HOME is set, so the folder of the key database cannot be found.",
    "error_keyring_not_created":
        "The keyring (Secret Service) answered, but it has no default keyring yet, and the window that asks for the new keyring's password could not be shown (there is no display) or was cancelled, so the key database cannot be opened. Log in to a desktop session once and make the default keyring there when asked, or make one with the desktop's keyring program, and try again. The key database was left unchanged:",
    "reason_io":
        "input/output error",
}

DE = {
    "list_keys_failed": "Auflisten der Schlüssel fehlgeschlagen.",
    "purge_key_failed": "Löschen des angegebenen Schlüssels fehlgeschlagen.",
    "rename_key_failed": "Umbenennen des angegebenen Schlüssels fehlgeschlagen.",
    "error_config": "Konfigurationsfehler.",
    "cannot_find_file": "Datei kann nicht geöffnet werden.",
    "output_file_exists": "Ausgabedatei existiert bereits.",
    "encrypt_failed": "Verschlüsselung fehlgeschlagen:",
    "decrypt_failed": "Entschlüsselung fehlgeschlagen:",
    "not_regular_file": "keine reguläre Datei (eine benannte Pipe, ein Socket, ein Gerät oder ein Ordner)",
    "adding_key_failed": "Hinzufügen des Schlüssels fehlgeschlagen:",
    "already_encrypted": "Datei bereits verschlüsselt:",
    "already_plain": "Datei nicht verschlüsselt:",
    "need_passphrase": "Abgebrochen (kein Passwort eingegeben).",
    "weak_passphrase":
        "Das Passwort erfüllt nicht die Sicherheitsanforderungen. Das Passwort muss mindestens "
        "aus acht Zeichen bestehen und Groß- und Kleinbuchstaben, Zahlen und Sonderzeichen "
        "beinhalten.",
    "error_specified_key_not_found": "Angegebenen Schlüssel nicht gefunden.",
    "error_key_not_available": "Schlüssel nicht vorhanden.",
    "key_ring_empty": "Keine Schlüssel vorhanden.",
    "error_key_with_name_already_exists":
        "Es existiert bereits ein Schlüssel mit dem selben Namen.",
    "error_no_key_in_plain_file": "Keine Schlüsselinformation in nicht verschlüsselter Datei:",
    "error_kek_not_derived":
        "Die Datei ist mit einem Schlüssel verschlüsselt, die nicht von einem Passwort "
        "abgeleitet ist:",
    "error_encryption_state":
        "Der Verschlüsselungsstatus der Datei kann nicht ermittelt werden:",
    "error_multiple_keys_with_same_name":
        "Mehrere Schlüssel mit demselben Namen gefunden. Bitte gewünschten Schlüssel per GUID "
        "spezifizieren.",
    "error_other_key_with_same_guid":
        "Ein anderer Schlüssel mit derselben GUID ist bereits gespeichert; der Schlüssel dieser "
        "Datei kann nicht hinzugefügt werden:",
    "error_file_has_several_names":
        "Die Datei hat mehrere Namen (harte Links) und wird nicht an Ort und Stelle ersetzt, da ihr "
        "alter Inhalt unter den anderen Namen erhalten bliebe:",
    "error_invalid_key_name":
        "Ein Schlüsselname darf nicht leer sein und keine Steuerzeichen, unsichtbaren "
        "Formatierungszeichen (etwa Richtungszeichen oder Zeichen ohne Breite) oder Zeilentrenner "
        "enthalten.",
    "error_secret_lost":
        "Der Schlüsselbund enthält das Geheimnis der Schlüsseldatenbank nicht mehr, daher können ihre Schlüssel nicht gelesen werden. Stellen Sie den Eintrag des Schlüsselbunds aus einer Sicherung des Schlüsselbunds wieder her; nur wenn es keine gibt, verschieben Sie die Schlüsseldatenbank, um mit einer leeren zu beginnen (ihre Schlüssel sind dann verloren). Die Schlüsseldatenbank wurde nicht verändert:",
    "error_keyring_locked":
        "Der Schlüsselbund ist gesperrt, daher kann das Geheimnis der Schlüsseldatenbank nicht gelesen werden. Entsperren Sie den Schlüsselbund (durch Anmelden an der Desktop-Sitzung oder mit dem Schlüsselbund-Programm des Desktops) und versuchen Sie es erneut. Die Schlüsseldatenbank wurde nicht verändert:",
    "error_keyring_unavailable":
        "Es ist kein Schlüsselbund (Secret Service) erreichbar, daher kann die Schlüsseldatenbank nicht geöffnet werden. Starten Sie das Programm in einer Desktop-Sitzung mit laufendem Schlüsselbund und versuchen Sie es erneut. Die Schlüsseldatenbank wurde nicht verändert:",
    "error_keyring_failed":
        "Der Schlüsselbund hat das Geheimnis der Schlüsseldatenbank nicht herausgegeben, daher kann die Schlüsseldatenbank nicht geöffnet werden. Versuchen Sie es erneut; wenn es weiter fehlschlägt, prüfen Sie den Schlüsselbund mit dem Schlüsselbund-Programm des Desktops. Die Schlüsseldatenbank wurde nicht verändert:",
    "error_keyring_no_answer":
        "Der Schlüsselbund (Secret Service) hat nicht geantwortet, daher kann die Schlüsseldatenbank nicht geöffnet werden. Das Schlüsselbund-Programm ist vielleicht angehalten oder hängt: Starten Sie es neu oder melden Sie sich erneut an der Desktop-Sitzung an, und versuchen Sie es erneut. Die Schlüsseldatenbank wurde nicht verändert:",
    "error_settings_folder":
        "Der Ordner der Schlüsseldatenbank kann nicht geöffnet oder angelegt werden:",
    "error_no_settings_folder":
        "Weder XDG_CONFIG_HOME noch HOME ist gesetzt, daher kann der Ordner der Schlüsseldatenbank nicht gefunden werden.",
    "error_keyring_not_created":
        "Der Schlüsselbund (Secret Service) hat geantwortet, hat aber noch keinen Standard-Schlüsselbund, und das Fenster, das nach dem Passwort des neuen Schlüsselbunds fragt, konnte nicht angezeigt werden (es gibt keine Anzeige) oder wurde abgebrochen, daher kann die Schlüsseldatenbank nicht geöffnet werden. Melden Sie sich einmal an einer Desktop-Sitzung an und legen Sie dort den Standard-Schlüsselbund an, wenn Sie gefragt werden, oder legen Sie ihn mit dem Schlüsselbund-Programm des Desktops an, und versuchen Sie es erneut. Die Schlüsseldatenbank wurde nicht verändert:",
    "reason_io":
        "Ein-/Ausgabefehler",
}

HEADER = {
    "en": "Keys:\n\n  Name" + " " * 36 + "GUID\n  " + "-" * 38 + "  " + "-" * 38 + "\n",
    "de": "Schlüssel:\n\n  Name" + " " * 36 + "GUID\n  " + "-" * 38 + "  " + "-" * 38 + "\n",
}


def usage_text(lang):
    with open(os.path.join(DATA, "usage.%s.txt" % lang), "rb") as f:
        return f.read()


def failure(text):
    """What main prints for a failed command: an empty line, the message, a line feed."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return b"\n" + text + b"\n"


def key_row(name, guid):
    return "  %-38s  %-38s\n" % (name, guid)


def limit_file_size(size):
    """A child set-up that limits the size of written files; writes beyond it fail with EFBIG
    instead of ending the process, as "ulimit -f" in a shell would make them."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


def interrupt_when_writing(proc, folder, before, sig):
    """Sends sig once the running operation has created its output, so the signal arrives
    while the data is being processed rather than while the program starts."""
    deadline = time.monotonic() + 60
    while set(os.listdir(folder)) == before and proc.poll() is None:
        if time.monotonic() > deadline:
            raise AssertionError("the program never started writing")
        time.sleep(0.001)
    proc.send_signal(sig)

def interrupt_when_read(proc, count, sig):
    """Sends sig once the program has read count bytes (its read calls, as /proc counts them),
    for operations that write nothing while they work."""
    deadline = time.monotonic() + 60
    while proc.poll() is None:
        try:
            with open("/proc/%d/io" % proc.pid) as f:
                read = int(next(line for line in f if line.startswith("rchar:")).split()[1])
        except (OSError, StopIteration):
            read = 0
        if read >= count:
            break
        if time.monotonic() > deadline:
            raise AssertionError("the program never read that much")
        time.sleep(0.001)
    proc.send_signal(sig)


def snapshot(folder):
    """Names, kinds and contents of everything below folder."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for d in dirs:
            state[os.path.relpath(os.path.join(root, d), folder)] = "dir"
        for f in files:
            path = os.path.join(root, f)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                state[rel] = "link:" + os.readlink(path)
            else:
                with open(path, "rb") as fh:
                    state[rel] = fh.read()
    return state



def traced_env(env):
    """env for the program run under a tracer (strace): in a sanitizer build LeakSanitizer cannot
    work under ptrace and would end the program with a report of its own, so leaks are not looked
    for there (the same runs without the tracer still are)."""
    env = dict(env)
    if env.get("ASAN_OPTIONS") or os.environ.get("ASAN_OPTIONS"):
        env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS") or os.environ.get("ASAN_OPTIONS", "")) + ":detect_leaks=0"
    return env

class CliTestCase(unittest.TestCase):
    """Runs the program with a private working folder and key database per test case."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest("OMBRELUNE does not name the built program")

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ob-cli-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.work = os.path.join(self.root, "work")
        self.config_home = os.path.join(self.root, "config")
        # Private runtime and temporary folders, so what the program leaves there can be seen.
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.work)
        os.mkdir(self.tmp, 0o700)
        self.env = dict(os.environ)
        self.env["TMPDIR"] = self.tmp
        self.env["XDG_RUNTIME_DIR"] = self.tmp
        self.env["XDG_CONFIG_HOME"] = self.config_home
        self.env.pop("LANGUAGE", None)
        self.env["LANG"] = "C.UTF-8"

    def run_cli(self, *args, stdin=b"", lang=None, env=None, cwd=None, preexec_fn=None):
        """Runs the program; returns (exit code, standard output). Standard error must stay empty."""
        run_env = dict(self.env)
        if lang == "de":
            run_env["LANG"] = "de_DE.UTF-8"
        if env:
            for k, v in env.items():
                if v is None:
                    run_env.pop(k, None)
                else:
                    run_env[k] = v
        proc = subprocess.run([PROGRAM] + [os.fsencode(a) if isinstance(a, str) else a for a in args],
                              input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=run_env, cwd=cwd or self.work, timeout=120,
                              preexec_fn=preexec_fn)
        self.assertEqual(proc.stderr, b"", "the program wrote to standard error")
        return proc.returncode, proc.stdout

    def assertRun(self, args, out=b"", code=0, **kwargs):
        rc, stdout = self.run_cli(*args, **kwargs)
        if isinstance(out, str):
            out = out.encode("utf-8")
        self.assertEqual(stdout, out)
        self.assertEqual(rc, code)
        return stdout

    def assertFails(self, args, message, **kwargs):
        return self.assertRun(args, failure(message), 1, **kwargs)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data):
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def header(self, name):
        return qelvox.parse_header(self.read(name))

    def list_keys(self):
        """The stored keys as (display name, GUID) pairs, read from the program's own list."""
        rc, out = self.run_cli("/L")
        self.assertEqual(rc, 0)
        text = out.decode("utf-8")
        if text == EN["key_ring_empty"] + "\n":
            return []
        self.assertTrue(text.startswith(HEADER["en"]), text)
        rows = []
        for line in text[len(HEADER["en"]):].splitlines():
            self.assertTrue(line.startswith("  "))
            # The name column is padded by the columns a name takes, not by its characters: the
            # GUID is the last word of the row.
            before, guid = line.rstrip(" ").rsplit(" ", 1)
            rows.append((before[2:].rstrip(" "), guid))
        return rows

    def guid_of(self, display_name):
        guids = [g for n, g in self.list_keys() if n == display_name]
        self.assertEqual(len(guids), 1, guids)
        return guids[0]

    def import_key(self, display_name):
        """Stores a key of that name, imported with /A /F from a file written with cheap
        derivation parameters, and returns its GUID."""
        self.python_file("keysource.qelvox", b"k", "Import-pw1", source_name=display_name)
        self.assertRun(["/A", "/F", "keysource.qelvox", "Import-pw1"])
        os.remove(self.path("keysource.qelvox"))
        return self.guid_of(display_name)

    def socket_file(self, name):
        """A name that exists but cannot be opened as a file, so its state cannot be examined."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.bind(self.path(name))
        return self.path(name)

    def python_file(self, name, plain, password, **kwargs):
        """Writes a password-derived file with cheap Argon2 parameters through the independent
        writer, so decryption tests do not pay for the program's own key derivation."""
        written = qelvox.encrypt(plain, password=password.encode("utf-8"), **kwargs)
        self.write(name, written.data)
        return written
