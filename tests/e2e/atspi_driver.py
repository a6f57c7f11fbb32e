"""Drives the real desktop program through the accessibility bus, as a screen reader does: windows
and controls are found by role and label, text fields are filled through their editable-text
interface and buttons pressed through their action interface. Nothing uses screen coordinates."""
import os
import subprocess
import time

import pyatspi


class NotFound(AssertionError):
    pass


def _label(text):
    # Mnemonic underscores and the ampersand markers never reach the bus, but be lenient.
    return text.replace("&", "").replace("_", "") if text else text


def desktop_apps():
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for index in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(index)
        except Exception:
            continue
        if app is not None:
            apps.append(app)
    return apps


# The limits of every wait are ones a loaded machine meets: they cost nothing when the event comes.
def find_app(pid, timeout=60.0):
    """The accessible application of process pid."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for app in desktop_apps():
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:
                pass
        time.sleep(0.1)
    raise NotFound(f"no accessible application for process {pid}")


def _matches(node, role, name):
    try:
        if role and node.getRoleName() != role:
            return False
        if name is not None and _label(node.name) != _label(name):
            return False
        return True
    except Exception:
        return False


def find(root, role=None, name=None, timeout=60.0, showing=True):
    """The first descendant of root with that role and label, waiting for it to appear."""
    end = time.monotonic() + timeout
    while True:
        try:
            node = pyatspi.findDescendant(
                root, lambda n: _matches(n, role, name) and (not showing or is_showing(n)))
        except Exception:
            node = None
        if node is not None:
            return node
        if time.monotonic() >= end:
            raise NotFound(f"no {role or 'node'} named {name!r} in {root.name!r}")
        time.sleep(0.1)


def find_all(root, role=None, name=None):
    try:
        return pyatspi.findAllDescendants(root, lambda n: _matches(n, role, name))
    except Exception:
        return []


def exists(root, role=None, name=None):
    return bool(find_all(root, role, name))


def is_showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def is_enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def wait_until(predicate, timeout=60.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if predicate():
                return
        except Exception:
            pass
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def press(button):
    wait_until(lambda: is_enabled(button), 60, f"button {button.name!r} to be enabled")
    button.queryAction().doAction(0)


def press_promptly(node, app, limit=2.0):
    """Presses node (a button or menu item) through the action call and checks that the call,
    and a question to the program right after it, return within limit seconds: a press that runs
    a dialog's modal loop inside the bus dispatch would keep the caller waiting until the dialog
    closed. Returns the seconds the call took."""
    wait_until(lambda: is_enabled(node), 20, f"{node.name!r} to be enabled")
    action = node.queryAction()
    start = time.monotonic()
    action.doAction(0)
    took = time.monotonic() - start
    assert took < limit, f"pressing {node.name!r} took {took:.1f} s"
    start = time.monotonic()
    app.childCount  # the program answers the bus again
    answered = time.monotonic() - start
    assert answered < limit, f"the program answered {answered:.1f} s after {node.name!r} was pressed"
    return took


def extents(node):
    """(x, y, width, height) of node on the screen."""
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x, box.y, box.width, box.height


def assert_laid_out_whole(dialog):
    """Every button of dialog lies whole inside it: a dialog that came out shorter than its
    contents cuts its button bar off."""
    dx, dy, dw, dh = extents(dialog)
    buttons = [b for b in find_all(dialog, "push button") if is_showing(b)]
    assert buttons, f"no button in {dialog.name!r}"
    for button in buttons:
        bx, by, bw, bh = extents(button)
        assert bw > 0 and bh > 0, f"button {button.name!r} has no size"
        assert dx <= bx and by >= dy and bx + bw <= dx + dw and by + bh <= dy + dh, \
            f"button {button.name!r} at {(bx, by, bw, bh)} outside its dialog at {(dx, dy, dw, dh)}"


def set_text(field, text):
    field.queryEditableText().setTextContents(text)


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except Exception:
        return node.name


def window(app, name=None, role=None, timeout=60.0):
    """A top-level window (frame or dialog) of app by title."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            for index in range(app.childCount):
                child = app.getChildAtIndex(index)
                if child is None:
                    continue
                if role and child.getRoleName() != role:
                    continue
                if name is None or _label(child.name) == _label(name):
                    if is_showing(child):
                        return child
        except Exception:
            pass
        time.sleep(0.1)
    raise NotFound(f"no window {name!r} in {app.name!r}")


def window_with(app, role, name, timeout=60.0):
    """The shown top-level window of app that holds a control of that role and label (dialogs
    carry the program's name as their title, so they are told apart by what they hold)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for win in windows(app):
            if find_all(win, role, name):
                return win
        time.sleep(0.1)
    raise NotFound(f"no window with a {role} named {name!r}")


def windows(app):
    found = []
    try:
        for index in range(app.childCount):
            child = app.getChildAtIndex(index)
            if child is not None and is_showing(child):
                found.append(child)
    except Exception:
        pass
    return found


def labelled_by(node):
    """The names of the labels node is labelled by (its labelled-by relation)."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def focus_moves(action, settle=1.5):
    """Runs action and returns the nodes that told the bus they took the keyboard focus meanwhile,
    as a screen reader hears of them, in order (the last is where the focus went)."""
    from gi.repository import GLib
    gained = []

    def on_focus(event):
        if event.detail1:
            gained.append(event.source)
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    try:
        action()
        context = GLib.MainContext.default()
        end = time.monotonic() + settle
        while time.monotonic() < end:
            while context.iteration(False):
                pass
            time.sleep(0.02)
    finally:
        pyatspi.Registry.deregisterEventListener(on_focus, "object:state-changed:focused")
    return gained


def screenshot(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["/usr/bin/import", "-silent", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
