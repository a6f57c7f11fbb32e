"""Acting as another user (uid and gid 65534) from tests that run as root.

Root ignores file permissions, so permission cases run as an unprivileged user. That user may
not enter the folder the checkout and the build lie in (root's home and a mktemp -d folder are
0700), so whatever it runs is first copied into a fresh folder that every user can enter.
"""
import glob
import os
import shutil
import stat
import tempfile

NOBODY = 65534
SETPRIV = "/usr/bin/setpriv"


def can_act_as_another_user():
    return os.geteuid() == 0 and os.access(SETPRIV, os.X_OK)


def as_nobody(argv):
    """argv run as uid and gid 65534, without supplementary groups."""
    return [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + list(argv)


def _open_up(folder):
    """Lets every user enter the folders, read the files and run those the owner may run."""
    for root, _, files in os.walk(folder):
        os.chmod(root, 0o755)
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                os.chmod(path, 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644)


class ReachableCopies:
    """A fresh 0755 folder under /tmp holding copies of files and folders, each at a path
    relative to the folder that the caller chooses, so that relative paths between them still
    hold. Removed by close()."""

    def __init__(self, prefix="ob-reachable-"):
        self.folder = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        os.chmod(self.folder, 0o755)

    def add(self, source, relative=None, beside=()):
        """Copies source (a file or a folder) to relative (its base name when not given) and
        returns the copy's path. beside: glob patterns of files next to source that go along
        into the copy's folder, as the images a program reads from its own folder."""
        target = os.path.join(self.folder, relative or os.path.basename(source))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target, symlinks=True)
        else:
            shutil.copy2(source, target)
        for pattern in beside:
            for found in glob.glob(os.path.join(os.path.dirname(source), pattern)):
                if os.path.isfile(found):
                    shutil.copy2(found, os.path.join(os.path.dirname(target), os.path.basename(found)))
        _open_up(self.folder)
        return target

    def environment(self, env):
        """env with each suppression file the sanitizers' options name replaced by a copy here,
        which the other user can read."""
        env = dict(env)
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if not env.get(name):
                continue
            options = []
            for option in env[name].split(":"):
                key, equals, value = option.partition("=")
                if key == "suppressions" and value:
                    value = self.add(value, os.path.join("suppressions", name.lower(), os.path.basename(value)))
                options.append(key + equals + value)
            env[name] = ":".join(options)
        return env

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)
