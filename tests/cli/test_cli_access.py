#!/usr/bin/python3
"""In-place work (the client format /X and the in-place /D of a client-format file) never gives
anyone access the old file did not give: the new file keeps the old file's access list, its
group where the user may give it (else the group loses its access), its user attributes, and
its set-id bits only while owner and group stay.

Root may do anything, so the commands run as an unprivileged user made for the test (useradd),
in a keyring session of its own, with the program copied where that user can reach it. Root only
prepares what the user cannot: a file in a group the user is not a member of.
"""
import grp
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest

from cli_harness import PROGRAM

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.environ.get("OB_SCRIPTS_DIR", os.path.join(HERE, "..", "..", "scripts"))

USER = "obaccess"      # runs the commands
FRIEND = "obfriend"    # named in access lists
SHARED = "obshared"    # a group the user is a member of
OTHER = "obother"      # a group the user is not a member of
PASSWORD = "Acc3ss!pass"
PLAIN = b"secret plain text\n" * 300


def ensure_group(name):
    if subprocess.run(["getent", "group", name], stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["groupadd", name], check=True)


def ensure_user(name, *groups):
    if subprocess.run(["getent", "passwd", name], stdout=subprocess.DEVNULL).returncode != 0:
        args = ["useradd", "-M", "-U", "-s", "/usr/sbin/nologin"]
        if groups:
            args += ["-G", ",".join(groups)]
        subprocess.run(args + [name], check=True)


def can_run():
    return os.geteuid() == 0 and all(shutil.which(tool) for tool in ("useradd", "setpriv", "setfacl", "getfacl"))


class UserSession:
    """An agent process run as the user inside its own keyring session."""

    def __init__(self, home, env):
        user = pwd.getpwnam(USER)
        argv = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--init-groups",
                os.path.join(home, "with-keyring.sh"), "/usr/bin/python3", os.path.join(home, "user_agent.py")]
        self.proc = subprocess.Popen(argv, cwd=home, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line or not json.loads(line).get("ready"):
            raise RuntimeError("the user's session did not start")

    def run(self, *argv):
        self.proc.stdin.write(json.dumps(list(argv)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()


def access_list(path):
    """The access list as getfacl shows it, without the comment lines."""
    out = subprocess.run(["getfacl", "-c", "-p", path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line for line in out.splitlines() if line]


class InPlaceAccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest("OMBRELUNE does not name the built program")
        if not can_run():
            raise unittest.SkipTest("needs root, useradd, setpriv and the acl tools to act as another user")
        for group in (SHARED, OTHER):
            ensure_group(group)
        ensure_user(FRIEND)
        ensure_user(USER, SHARED)
        cls.uid = pwd.getpwnam(USER).pw_uid
        cls.own_group = pwd.getpwnam(USER).pw_gid

    def setUp(self):
        # Everything the user runs lies in a folder of the user's own, outside the checkout.
        self.home = tempfile.mkdtemp(prefix="ob-access-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.chown(self.home, self.uid, self.own_group)
        os.chmod(self.home, 0o700)
        for source, name in ((PROGRAM, "ombrelune"), (os.path.join(SCRIPTS, "with-keyring.sh"), "with-keyring.sh"),
                             (os.path.join(HERE, "user_agent.py"), "user_agent.py")):
            shutil.copy(source, os.path.join(self.home, name))
            os.chmod(os.path.join(self.home, name), 0o755)
        self.program = os.path.join(self.home, "ombrelune")
        self.work = os.path.join(self.home, "work")
        os.mkdir(self.work)
        os.chown(self.work, self.uid, self.own_group)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.home,
               "LANG": "C.UTF-8"}
        self.session = UserSession(self.home, env)
        self.addCleanup(self.session.close)
        self.cli("/A", "Work", PASSWORD)

    def cli(self, *args, code=0):
        result = self.session.run(self.program, *args)
        self.assertEqual(result["rc"], code, result)
        return result["out"]

    def as_user(self, *argv):
        result = self.session.run(*argv)
        self.assertEqual(result["rc"], 0, result)

    def file(self, name, client_format):
        """A file of the user's own: plain, or encrypted in the client format."""
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(PLAIN)
        os.chown(path, self.uid, self.own_group)
        if client_format:
            self.cli("/E", path, "/N", "Work", "/X")
        return path

    def test_in_place_keeps_access_list_group_attributes_and_set_id_bits(self):
        friend = "user:%s:r--" % FRIEND
        # (what, mode, group, access-list entries, expected mode, expected group, expected list lines)
        cases = [
            ("group::--- with a friend and mask::r--", 0o640, None, "g::---,u:%s:r--,m::r--" % FRIEND,
             0o640, None, ["user::rw-", friend, "group::---", "mask::r--", "other::---"]),
            ("a group the user is not in", 0o640, OTHER, None, 0o600, "own", None),
            ("a group-writable file of a group the user is not in", 0o660, OTHER, None, 0o600, "own", None),
            ("a group the user is in", 0o640, SHARED, None, 0o640, SHARED, None),
            ("set-group-id in a group the user is not in", 0o2750, OTHER, None, 0o700, "own", None),
            ("set-group-id in a group the user is in", 0o2750, SHARED, None, 0o2750, SHARED, None),
            ("an access list on a file of a group the user is not in", 0o640, OTHER, "g::r--,u:%s:r--,m::r--" % FRIEND,
             0o640, "own", ["user::rw-", friend, "group::---", "mask::r--", "other::---"]),
        ]
        for number, (what, mode, group, entries, want_mode, want_group, want_list) in enumerate(cases):
            for direction in ("/X", "/D"):
                with self.subTest(what, direction=direction):
                    path = self.file("f%d%s" % (number, direction[1]), client_format=direction == "/D")
                    if group is not None:
                        os.chown(path, -1, grp.getgrnam(group).gr_gid)
                    os.chmod(path, mode)
                    if entries is not None:
                        self.as_user("setfacl", "-m", entries, path)
                    os.setxattr(path, "user.origin", b"kept")
                    before = os.stat(path)
                    if direction == "/X":
                        self.cli("/E", path, "/N", "Work", "/X")
                    else:
                        self.cli("/D", path, "/S")
                    st = os.stat(path)
                    self.assertNotEqual(st.st_ino, before.st_ino, "the file was replaced")
                    expected_gid = self.own_group if want_group == "own" else \
                        grp.getgrnam(want_group).gr_gid if want_group else before.st_gid
                    self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_gid),
                                     (oct(want_mode), expected_gid))
                    self.assertEqual(st.st_uid, self.uid)
                    if want_list is not None:
                        self.assertEqual(access_list(path), want_list)
                    else:
                        self.assertNotIn("mask::", "\n".join(access_list(path)))
                    self.assertEqual(os.getxattr(path, "user.origin"), b"kept")
                    with open(path, "rb") as f:
                        content = f.read()
                    self.assertEqual(content == PLAIN, direction == "/D")
        # Nothing but the files themselves is left in the folder.
        self.assertEqual(len(os.listdir(self.work)), 2 * len(cases))


if __name__ == "__main__":
    unittest.main()
