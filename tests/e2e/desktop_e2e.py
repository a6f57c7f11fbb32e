#!/usr/bin/python3
"""The desktop program end to end, as a user meets it: the real ombreluneui under Xvfb inside a
private D-Bus session with an unlocked Secret Service, driven through the accessibility bus by
role and label. Keys and encrypted files are made with the real ombrelune. A stand-in xdg-open
records what the program opens, a notification service of our own records what it announces.

Usage (inside run-desktop-e2e.sh): desktop_e2e.py UI_PROGRAM CLI_PROGRAM SCREENSHOT_DIR [CASE...]
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import atspi_driver as ui

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "vexmor Ombrelune Pyx"
PASSWORD = "Probe-Passw0rd!"


class Session:
    def __init__(self, ui_program, cli_program, shots):
        self.ui_program = os.path.abspath(ui_program)
        self.cli_program = os.path.abspath(cli_program)
        self.shots = os.path.abspath(shots)
        self.work = tempfile.mkdtemp(prefix="ob-e2e-")
        self.xdg_log = os.path.join(self.work, "xdg-open.log")
        self.notify_log = os.path.join(self.work, "notifications.log")
        open(self.xdg_log, "w").close()
        open(self.notify_log, "w").close()
        self.env = dict(os.environ)
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["PATH"] = os.path.join(HERE, "bin") + os.pathsep + self.env.get("PATH", "")
        self.env["OB_XDG_OPEN_LOG"] = self.xdg_log
        self.env["LANGUAGE"] = "en_US.UTF-8"
        self.processes = []
        # A window manager, as every desktop has: it gives the keyboard focus to the window that
        # is raised, so typed keys reach the dialog on top.
        self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # It manages windows once it has announced itself on the root window.
        ui.wait_until(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True, text=True,
            timeout=30).stdout, what="the window manager")
        self.notifier = subprocess.Popen([sys.executable, os.path.join(HERE, "notify_service.py"),
                                          self.notify_log], stdout=subprocess.PIPE, env=self.env)
        line = self.notifier.stdout.readline().decode().strip()
        if line != "ready":
            raise RuntimeError("the notification service did not start")
        self.shot_count = 0

    # Processes -------------------------------------------------------------------------------
    def start(self, *args, env=None, cwd=None):
        process_env = dict(self.env)
        if env:
            process_env.update(env)
        process = subprocess.Popen([self.ui_program, *args], env=process_env, cwd=cwd or self.work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def cli(self, *args, check=True, cwd=None):
        result = subprocess.run([self.cli_program, *args], env=self.env, cwd=cwd or self.work,
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"ombrelune {args} failed: {result.stdout}")
        return result

    def end(self, process, timeout=15):
        """Ends process by its id: it must end by itself within timeout, else it is killed."""
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise AssertionError(f"process {process.pid} did not end")

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.notifier.terminate()
        self.notifier.wait()
        self.window_manager.terminate()
        self.window_manager.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # Files and records -----------------------------------------------------------------------
    def file(self, name, content, folder=None):
        path = os.path.join(folder or self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def notifications(self):
        with open(self.notify_log, encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]

    def opened(self):
        with open(self.xdg_log, encoding="utf-8") as log:
            return [line.rstrip("\n") for line in log if line.strip()]

    def keys(self):
        return self.cli("/L", check=False).stdout

    def decrypt_copy(self, encrypted):
        """Decrypts a copy of encrypted with its stored key and returns the plain bytes."""
        folder = tempfile.mkdtemp(dir=self.work)
        target = os.path.join(folder, os.path.basename(encrypted))
        shutil.copyfile(encrypted, target)
        self.cli("/D", target, "/S")
        plain = target[:-len(".qelvox")] if target.endswith(".qelvox") else target
        with open(plain, "rb") as data:
            content = data.read()
        shutil.rmtree(folder)
        return content

    def screenshot(self, name):
        self.shot_count += 1
        ui.screenshot(os.path.join(self.shots, f"e2e-{self.shot_count:02d}-{name}.png"))


def cache_copy_path(encrypted, name):
    digest = hashlib.sha256(os.path.realpath(encrypted).encode()).hexdigest()
    return os.path.join(os.environ["XDG_CACHE_HOME"], "obpyx", digest, name)


def main_window(app, title=TITLE):
    return ui.window(app, title)


def answer_box(app, button="OK", text=None, timeout=20):
    """Finds the message box (an alert or dialog with a label text), checks its text, presses button."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for win in ui.windows(app):
            if win.getRoleName() not in ("alert", "dialog"):
                continue
            labels = [n.name for n in ui.find_all(win, "label")]
            if text is not None and not any(text in (label or "") for label in labels):
                continue
            ui.press(ui.find(win, "push button", button))
            return labels
        time.sleep(0.1)
    raise AssertionError(f"no message box with {text!r}")


# Cases ---------------------------------------------------------------------------------------
def case_no_argument(s):
    process = s.start()
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.find(win, "push button", "Browse…")
    s.screenshot("select-window")
    ui.press(ui.find(win, "push button", "Cancel"))
    assert s.end(process) == 0


def case_encrypt_without_key_then_with(s):
    plain = s.file("letter.txt", b"Dear reader,\n" * 100)
    process = s.start(plain)
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.find(win, "label", "Please add a new key in order to encrypt a file.")
    encrypt = ui.find(win, "push button", "Encrypt")
    assert not ui.is_enabled(encrypt), "Encrypt must wait for a key"
    s.screenshot("encrypt-no-key")
    ui.press_promptly(ui.find(win, "push button", "Create…"), app)
    dialog = ui.window_with(app, "push button", "Create")
    ui.assert_laid_out_whole(dialog)
    ui.set_text(ui.find(dialog, "text"), "Letters")
    ui.set_text(ui.find(dialog, "password text"), PASSWORD)
    s.screenshot("create-key")
    ui.press(ui.find(dialog, "push button", "Create"))
    ui.wait_until(lambda: "Letters" in s.keys(), 60, "the new key to be stored")
    ui.wait_until(lambda: ui.is_enabled(encrypt), 20, "Encrypt to be enabled")
    s.screenshot("encrypt-with-key")
    ui.press(encrypt)
    assert s.end(process, 60) == 0
    out = plain + ".qelvox"
    assert os.path.exists(out)
    note = s.notifications()[-1]
    assert note["summary"] == "File encrypted" and note["body"] == out, note
    assert (note["icon"], note["urgency"]) == ("dialog-information", 0), note
    assert s.decrypt_copy(out) == b"Dear reader,\n" * 100


def case_encrypt_name_taken(s):
    s.cli("/A", "Reports", PASSWORD)
    plain = s.file("report.pdf", b"%PDF-1.4 report")
    s.file("report.pdf.qelvox", b"taken")
    process = s.start(plain)
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.press(ui.find(win, "push button", "Encrypt"))
    assert s.end(process, 60) == 0
    out = os.path.join(s.work, "report (1).pdf.qelvox")
    assert os.path.exists(out)
    assert s.notifications()[-1]["body"] == out
    assert s.decrypt_copy(out) == b"%PDF-1.4 report"


def case_decrypt_showgui(s):
    s.cli("/A", "Stored", PASSWORD)
    plain = s.file("stored.txt", b"stored key content")
    s.cli("/E", plain, "/N", "Stored")
    os.unlink(plain)
    process = s.start(plain + ".qelvox", "--showgui")
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.find(win, "label", "Key is already stored and will automatically be used for decryption.")
    s.screenshot("decrypt-showgui")
    ui.press(ui.find(win, "push button", "Decrypt"))
    assert s.end(process, 60) == 0
    with open(plain, "rb") as data:
        assert data.read() == b"stored key content"
    assert s.notifications()[-1]["summary"] == "File decrypted"


def case_viewing_road(s):
    plain = s.file("notes.txt", b"first version\n")
    s.cli("/E", plain, "View-Passw0rd!")
    os.unlink(plain)
    encrypted = plain + ".qelvox"
    viewer = s.start(encrypted)
    app = ui.find_app(viewer.pid)
    win = main_window(app)
    field = ui.find(win, "password text")
    ui.find(win, "push button", "Settings")
    ui.set_text(field, "Wrong-Passw0rd!")
    ui.press(ui.find(win, "push button", "Open"))
    answer_box(app, "OK", "The entered password is wrong.")
    s.screenshot("viewing-password")
    ui.set_text(ui.find(win, "password text"), "View-Passw0rd!")
    ui.press(ui.find(win, "push button", "Open"))
    copy = cache_copy_path(encrypted, "notes.txt")
    ui.wait_until(lambda: copy in s.opened(), 60, "the viewing copy to be opened")
    with open(copy, "rb") as data:
        assert data.read() == b"first version\n"
    assert oct(os.stat(os.path.dirname(copy)).st_mode & 0o777) == "0o700"
    assert oct(os.stat(copy).st_mode & 0o777) == "0o600"
    ui.wait_until(lambda: "notes" in s.keys() or "local" in s.keys(), 20, "the key to be stored")
    # A save in place, as most editors write small files.
    with open(copy, "wb") as out:
        out.write(b"second version\n")
    ui.wait_until(lambda: s.decrypt_copy(encrypted) == b"second version\n", 30, "the in-place save to be written back")
    # A save by rename, as editors that write a new file and replace the old one do.
    temp = os.path.join(os.path.dirname(copy), ".notes.txt.swp")
    with open(temp, "wb") as out:
        out.write(b"third version\n")
    os.rename(temp, copy)
    ui.wait_until(lambda: s.decrypt_copy(encrypted) == b"third version\n", 30, "the renamed save to be written back")
    # A second start hands its file to the running viewer and ends.
    s.cli("/A", "Second", PASSWORD)
    other = s.file("other.txt", b"other file\n")
    s.cli("/E", other, "/N", "Second")
    os.unlink(other)
    second = s.start(other + ".qelvox")
    assert s.end(second, 30) == 0
    other_copy = cache_copy_path(other + ".qelvox", "other.txt")
    ui.wait_until(lambda: other_copy in s.opened(), 60, "the handed-over file to be opened")
    # The viewer ends on SIGTERM after writing back what is pending.
    with open(copy, "wb") as out:
        out.write(b"last version\n")
    viewer.send_signal(signal.SIGTERM)
    assert s.end(viewer, 30) == 0
    assert s.decrypt_copy(encrypted) == b"last version\n"


def round_trip(call):
    """Seconds the program took to answer one call over the accessibility bus."""
    start = time.monotonic()
    call()
    return time.monotonic() - start


def case_encrypt_progress_and_cancel(s):
    s.cli("/A", "Large", PASSWORD)
    folder = tempfile.mkdtemp(dir=s.work)
    big = os.path.join(folder, "big.bin")
    with open(big, "wb") as out:
        out.truncate(2 << 30)  # 2 GiB, sparse: made at once, read as zeros
    process = s.start()
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.set_text(ui.find(win, "text"), big)
    ui.press(ui.find(win, "push button", "Encrypt"))
    gauge = ui.find(win, "progress bar")
    ui.wait_until(lambda: gauge.queryValue().currentValue > 0, 30, "the gauge to show the encryption's progress")
    s.screenshot("encrypt-progress")
    # While the worker encrypts, the window answers the bus at once: live values, not cached ones.
    cancel = ui.find(win, "push button", "Cancel")
    latencies = []
    for _ in range(10):
        latencies.append(round_trip(lambda: gauge.queryValue().currentValue))
        latencies.append(round_trip(lambda: cancel.queryComponent().getExtents(0)))
        time.sleep(0.1)
    worst = max(latencies)
    print(f"  bus round trip during a 2 GiB encryption: worst {worst * 1000:.1f} ms, "
          f"median {sorted(latencies)[len(latencies) // 2] * 1000:.1f} ms", flush=True)
    assert worst < 1.0, f"the window took {worst:.2f} s to answer"
    assert process.poll() is None, "the encryption ended before Cancel"
    ui.press(cancel)
    # Cancel stops the encryption: the program ends as Quit ends it, leaving no output and no
    # temporary file.
    assert s.end(process, 20) == 0
    assert os.listdir(folder) == ["big.bin"], os.listdir(folder)


def damaged_copy(s, name):
    """A file encrypted with a stored key, with one byte of its data changed."""
    plain = s.file(name, b"tampered content\n" * 200)
    s.cli("/E", plain, "/N", "Tamper")
    os.unlink(plain)
    encrypted = plain + ".qelvox"
    with open(encrypted, "r+b") as data:
        data.seek(4096 + 600)
        byte = data.read(1)
        data.seek(4096 + 600)
        data.write(bytes([byte[0] ^ 0xFF]))
    return encrypted


def case_signal_with_box_open(s):
    s.cli("/A", "Tamper", PASSWORD)
    # Each termination signal, each with a box open: the program ends as Quit ends it.
    cases = [
        (signal.SIGTERM, lambda: [damaged_copy(s, "damaged.txt")], "The encrypted file has been tampered with."),
        (signal.SIGHUP, lambda: [damaged_copy(s, "damaged2.txt")], "The encrypted file has been tampered with."),
        (signal.SIGINT, lambda: [os.path.join(s.work, "missing.txt")], "Command line error, file does not exist."),
    ]
    for number, args, text in cases:
        process = s.start(*args())
        app = ui.find_app(process.pid)
        end = time.monotonic() + 30
        while not any(text in (label.name or "") for win in ui.windows(app)
                      if win.getRoleName() in ("alert", "dialog") for label in ui.find_all(win, "label")):
            assert time.monotonic() < end, f"no box {text!r}"
            time.sleep(0.1)
        s.screenshot(f"box-before-{number.name}")
        process.send_signal(number)
        assert s.end(process, 10) == 0, number.name
    assert not s.opened() or all("damaged" not in path for path in s.opened())


def case_viewing_password_cancel(s):
    plain = s.file("cancelled.txt", b"never opened\n")
    s.cli("/E", plain, "Cancel-Passw0rd!")
    os.unlink(plain)
    # Settings and cache of their own: copies that earlier cases left under observation would
    # rightly keep the instance running.
    fresh = tempfile.mkdtemp(dir=s.work)
    viewer = s.start(plain + ".qelvox", env={"XDG_CONFIG_HOME": os.path.join(fresh, "config"),
                                             "XDG_CACHE_HOME": os.path.join(fresh, "cache")})
    app = ui.find_app(viewer.pid)
    win = main_window(app)
    ui.find(win, "password text")
    ui.press(ui.find(win, "push button", "Cancel"))
    # Nothing is left to watch: no copy, no window, no operation.
    assert s.end(viewer, 10) == 0


def key(*names):
    """Types keys through the X server's test extension, as a keyboard user does."""
    for name in names:
        subprocess.run(["xdotool", "key", name], check=True, timeout=10)
        time.sleep(0.2)


def settings_menu_item(app, win, label):
    """Opens the cog button's menu and picks the item label, each pressed through the action call,
    which returns at once although the item opens a modal dialog. The cog shows only an image; a
    screen reader finds it by its accessible name."""
    ui.press_promptly(ui.find(win, "push button", "Settings"), app)
    ui.press_promptly(ui.find(app, "menu item", label), app)


def open_key_list(app, win, t=None):
    """The key list, through the cog button's menu."""
    t = t or TEXTS["en"]
    ui.press_promptly(ui.find(win, "push button", t["settings"]), app)
    ui.press_promptly(ui.find(app, "menu item", t["key_list"]), app)
    dialog = ui.window_with(app, "push button", t["close"])
    ui.assert_laid_out_whole(dialog)
    return dialog


def choose_row(dialog, which, create_label="Create…"):
    """Moves the keyboard focus from the Create… button back to the key list (Shift+Tab) and
    picks its first ("Home") or last ("End") row."""
    create = ui.find(dialog, "push button", create_label)
    create.queryComponent().grabFocus()
    ui.wait_until(lambda: create.getState().contains(ui.pyatspi.STATE_FOCUSED), 10, "the focus in the key list")
    key("shift+Tab", which)


def focused_in(dialog):
    return ui.pyatspi.findDescendant(dialog, lambda n: n.getState().contains(ui.pyatspi.STATE_FOCUSED))


def chosen_key(dialog, name, keys):
    """Waits until the key list tells assistive tools that the key name is chosen: the focused
    window of the list carries its name and, in its description, its GUID as stored, its date, its
    stored name and its place among the rows. Returns the GUID."""
    ui.wait_until(lambda: focused_in(dialog).name == name, 20, f"the key list to name {name!r}")
    description = focused_in(dialog).description
    found = re.fullmatch(r"GUID: (\{[^}]*\}); Imported/Renamed: \d\d/\d\d/\d\d \d\d:\d\d:\d\d; "
                         r"Internal name: \S+; key \d+ of \d+", description)
    assert found and found.group(1) in keys, (description, keys)
    return found.group(1)


def case_key_dialogs(s):
    process = s.start()
    app = ui.find_app(process.pid)
    win = main_window(app)
    dialog = open_key_list(app, win)
    s.screenshot("key-list")
    # Create a key from the key list; "Aardvark" sorts first.
    ui.press_promptly(ui.find(dialog, "push button", "Create…"), app)
    create = ui.window_with(app, "push button", "Create")
    ui.assert_laid_out_whole(create)
    ui.set_text(ui.find(create, "text"), "Aardvark")
    ui.set_text(ui.find(create, "password text"), PASSWORD)
    ui.press(ui.find(create, "push button", "Create"))
    ui.wait_until(lambda: "Aardvark" in s.keys(), 60, "the new key to be stored")
    ui.wait_until(lambda: not ui.exists(app, "push button", "Create"), 20, "the create-key dialog to close")
    # Rename it from the row's menu (the Menu key on the first row).
    choose_row(dialog, "Home")
    chosen_key(dialog, "Aardvark", s.keys())
    key("Menu")
    ui.press_promptly(ui.find(app, "menu item", "Rename"), app)
    rename = ui.window_with(app, "push button", "Rename")
    # The dialog opened from the key list after another dialog closed comes out whole.
    ui.assert_laid_out_whole(rename)
    field = ui.find(rename, "text")
    assert ui.text_of(field) == "Aardvark", ui.text_of(field)
    s.screenshot("rename-key")
    ui.set_text(field, "Zebra")
    ui.press(ui.find(rename, "push button", "Rename"))
    ui.wait_until(lambda: "Zebra" in s.keys() and "Aardvark" not in s.keys(), 20, "the key to be renamed")
    # Delete it; "Zebra" sorts last.
    choose_row(dialog, "End")
    chosen_key(dialog, "Zebra", s.keys())
    key("Menu")
    ui.press_promptly(ui.find(app, "menu item", "Delete"), app)
    answer_box(app, "Yes", 'Do you really want to delete key "Zebra"?')
    ui.wait_until(lambda: "Zebra" not in s.keys(), 20, "the key to be deleted")
    ui.press(ui.find(dialog, "push button", "Close"))
    ui.wait_until(lambda: not ui.exists(app, "push button", "Close"), 20, "the key list to close")
    # The About entry.
    settings_menu_item(app, win, "About " + TITLE)
    about = ui.window_with(app, "label", "Version: 4.0.0.1256")
    ui.assert_laid_out_whole(about)
    s.screenshot("about")
    ui.press(ui.find(about, "push button", "OK"))
    ui.wait_until(lambda: not ui.exists(app, "label", "Version: 4.0.0.1256"), 20, "the About dialog to close")
    ui.press(ui.find(win, "push button", "Cancel"))
    assert s.end(process) == 0


TEXTS = {
    "en": {"settings": "Settings", "key_list": "Password-based Keys…", "close": "Close", "create": "Create…",
           "key": "Key:", "delete": "Delete", "yes": "Yes", "no": "No",
           "question": 'Do you really want to delete key "local"?',
           "consequence": "Files encrypted in the client format with this key cannot be decrypted any more.",
           "count": "Stored keys: {}", "position": "key {} of {}", "imported": "Imported/Renamed"},
    "de": {"settings": "Einstellungen", "key_list": "Password-basierte Schlüssel…", "close": "Schließen",
           "create": "Erzeugen…", "key": "Schlüssel:", "delete": "Löschen", "yes": "Ja", "no": "Nein",
           "question": 'Soll der Schlüssel "local" wirklich gelöscht werden?',
           "consequence": "Im Client-Format mit diesem Schlüssel verschlüsselte Dateien können dann nicht "
                          "mehr entschlüsselt werden.",
           "count": "Gespeicherte Schlüssel: {}", "position": "Schlüssel {} von {}", "imported": "Importiert/Umbenannt"},
}


def keys_of_two_password_files(s):
    """Stores the keys of two password files, which both carry the name "local"; returns their GUIDs."""
    # Only these two keys are stored: earlier cases' keys are deleted.
    for guid in re.findall(r"\{[0-9A-Fa-f-]{36}\}", s.keys()):
        s.cli("/P", "/G", guid)
    for name in ("first", "second"):
        path = s.file(f"{name}.txt", name.encode())
        s.cli("/E", path, PASSWORD)
        # Keys derived from one name within the same second share their GUID.
        time.sleep(1.1)
        s.cli("/A", "/F", path + ".qelvox", PASSWORD)
        os.unlink(path + ".qelvox")
    guids = re.findall(r"\{[0-9A-Fa-f-]{36}\}", s.keys())
    assert len(guids) == 2 and s.keys().count("local") == 2, s.keys()
    return guids


def key_choice_items(win):
    return [item.name for item in ui.find_all(ui.find(win, "combo box"), "menu item")]


def check_keys_for_a_screen_reader(s, language):
    t = TEXTS[language]
    guids = keys_of_two_password_files(s)
    plain = s.file("plan.txt", b"plan")
    process = s.start(plain, env={"LANGUAGE": language + "_" + language.upper() + ".UTF-8"})
    app = ui.find_app(process.pid)
    win = main_window(app)

    # The key choice is labelled by its "Key:" label and tells the keys of one name apart.
    choice = ui.find(win, "combo box")
    assert ui.labelled_by(choice) == [t["key"]], ui.labelled_by(choice)
    items = key_choice_items(win)
    assert len(items) == 2 and len(set(items)) == 2, items
    for guid in guids:
        assert any(item.startswith("local (") and item.endswith(guid + ")") for item in items), (guid, items)
    s.screenshot(f"key-choice-{language}")
    # Tab reaches it (Shift+Tab from the Create… button): what takes the focus says it is the key
    # choice, which key is chosen and which label it has.
    create = ui.find(win, "push button", t["create"])
    create.queryComponent().grabFocus()
    ui.wait_until(lambda: create.getState().contains(ui.pyatspi.STATE_FOCUSED), 10, "the focus on Create…")
    gained = ui.focus_moves(lambda: key("shift+Tab"))
    assert gained, "nothing told the bus it took the focus"
    focused = gained[-1]
    assert focused.getRoleName() == "combo box", focused.getRoleName()
    assert focused.name == choice.name and focused.name in items, (focused.name, choice.name)
    assert ui.labelled_by(focused) == [t["key"]], ui.labelled_by(focused)
    assert focused.getState().contains(ui.pyatspi.STATE_FOCUSABLE)

    # The key list tells how many keys it holds, then every column of the chosen row.
    dialog = open_key_list(app, win, t)
    ui.wait_until(lambda: focused_in(dialog).description == t["count"].format(2), 20, "the number of keys")
    s.screenshot(f"key-list-same-names-{language}")
    choose_row(dialog, "Home", t["create"])
    ui.wait_until(lambda: focused_in(dialog).name == "local", 20, "the first key to be told")
    description = focused_in(dialog).description
    first = next(guid for guid in guids if f"GUID: {guid};" in description)
    assert f"; {t['imported']}: " in description and description.endswith(t["position"].format(1, 2)), description

    # Deleting: the box names the key by name, GUID and date, says what is lost, and keeps the
    # key on Enter.
    key("Menu")
    ui.press_promptly(ui.find(app, "menu item", t["delete"]), app)
    box = ui.window_with(app, "push button", t["no"])
    labels = [label.name for label in ui.find_all(box, "label")]
    text = "\n".join(labels)
    assert t["question"] in text and t["consequence"] in text and first in text, labels
    assert ui.find(box, "push button", t["no"]).getState().contains(ui.pyatspi.STATE_IS_DEFAULT)
    assert not ui.find(box, "push button", t["yes"]).getState().contains(ui.pyatspi.STATE_IS_DEFAULT)
    s.screenshot(f"delete-key-{language}")
    key("Return")
    ui.wait_until(lambda: not ui.exists(app, "push button", t["no"]), 20, "the box to close")
    time.sleep(1)
    assert all(guid in s.keys() for guid in guids), s.keys()
    # Yes deletes the key, and the other one alone is shown by its name alone.
    key("Menu")
    ui.press_promptly(ui.find(app, "menu item", t["delete"]), app)
    answer_box(app, t["yes"], t["question"])
    ui.wait_until(lambda: first not in s.keys(), 20, "the key to be deleted")
    ui.press(ui.find(dialog, "push button", t["close"]))
    ui.wait_until(lambda: key_choice_items(win) == ["local"], 20, "the key choice to show the key left")
    process.send_signal(signal.SIGTERM)
    s.end(process)
    s.cli("/P", "/N", "local")


def case_keys_for_a_screen_reader(s):
    check_keys_for_a_screen_reader(s, "en")


def case_keys_for_a_screen_reader_de(s):
    check_keys_for_a_screen_reader(s, "de")


def case_missing_file(s):
    process = s.start(os.path.join(s.work, "missing.txt"))
    app = ui.find_app(process.pid)
    answer_box(app, "OK", "Command line error, file does not exist.")
    assert s.end(process) == 1


def windows_without_icon(pid):
    """The shown top-level windows of process pid (as the window manager lists them) that carry no
    icon of their own for the title bar, the task bar and the window switcher; and how many
    windows were looked at."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                           capture_output=True, text=True, timeout=10).stdout.split()
    bare, count = [], 0
    for window in found:
        prop = subprocess.run(["xprop", "-id", window, "WM_STATE", "WM_NAME", "_NET_WM_ICON"],
                              capture_output=True, text=True, timeout=10).stdout
        # Only the windows the window manager manages (the toolkit's inner windows have no state).
        if "WM_STATE(WM_STATE)" not in prop:
            continue
        count += 1
        if "_NET_WM_ICON(CARDINAL)" not in prop:
            bare.append(prop.split("_NET_WM_ICON")[0].strip())
    return bare, count


def assert_windows_carry_the_icon(pid, at_least):
    bare, count = windows_without_icon(pid)
    assert count >= at_least, f"{count} windows found, {at_least} expected"
    assert not bare, bare


def case_window_icons(s):
    process = s.start()
    app = ui.find_app(process.pid)
    win = main_window(app)
    assert_windows_carry_the_icon(process.pid, 1)
    settings_menu_item(app, win, "About " + TITLE)
    about = ui.window_with(app, "label", "Version: 4.0.0.1256")
    assert_windows_carry_the_icon(process.pid, 2)
    ui.press(ui.find(about, "push button", "OK"))
    ui.wait_until(lambda: not ui.exists(app, "label", "Version: 4.0.0.1256"), 20, "the About dialog to close")
    ui.press(ui.find(win, "push button", "Cancel"))
    assert s.end(process) == 0
    # A message box, the toolkit's own window.
    process = s.start(os.path.join(s.work, "missing.txt"))
    app = ui.find_app(process.pid)
    ui.wait_until(lambda: any(w.getRoleName() in ("alert", "dialog") for w in ui.windows(app)), 20,
                  "the message box")
    assert_windows_carry_the_icon(process.pid, 1)
    answer_box(app, "OK", "Command line error, file does not exist.")
    assert s.end(process) == 1


def case_german(s):
    process = s.start(env={"LANGUAGE": "de_DE.UTF-8"})
    app = ui.find_app(process.pid)
    win = main_window(app)
    ui.find(win, "push button", "Auswählen…")
    ui.find(win, "label", "Datei:")
    ui.find(win, "push button", "Einstellungen")
    s.screenshot("select-window-de")
    ui.press(ui.find(win, "push button", "Abbrechen"))
    assert s.end(process) == 0


CASES = [
    ("no argument: the selection window, Cancel ends it", case_no_argument),
    ("a plain file without a stored key, then with one", case_encrypt_without_key_then_with),
    ("a plain file whose output name is taken", case_encrypt_name_taken),
    ("an encrypted file with a stored key and --showgui", case_decrypt_showgui),
    ("the viewing road: password, copy, write-back, hand-over, SIGTERM", case_viewing_road),
    ("a 2 GiB encryption: progress, a window that answers, Cancel", case_encrypt_progress_and_cancel),
    ("a termination signal while a message box is open", case_signal_with_box_open),
    ("the viewing road: Cancel in the password window ends the program", case_viewing_password_cancel),
    ("the key dialogs, opened through the action call: create, rename and delete a key, About",
     case_key_dialogs),
    ("two keys of one name: key choice, key list and delete box as a screen reader meets them",
     case_keys_for_a_screen_reader),
    ("the same in German", case_keys_for_a_screen_reader_de),
    ("a missing file", case_missing_file),
    ("German texts", case_german),
    ("every window carries the program's icon", case_window_icons),
]


def main():
    ui_program, cli_program, shots = sys.argv[1:4]
    wanted = sys.argv[4:]
    session = Session(ui_program, cli_program, shots)
    passed = failed = 0
    try:
        for title, case in CASES:
            if wanted and case.__name__ not in wanted:
                continue
            try:
                case(session)
                passed += 1
                print(f"ok: {title}", flush=True)
            except Exception:
                failed += 1
                print(f"FAILED: {title}", flush=True)
                traceback.print_exc()
                session.screenshot("failure-" + case.__name__)
                for process in session.processes:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
    finally:
        session.close()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
