#!/usr/bin/python3
"""In-place work (the client format /X and the in-place /D of a client-format file) never gives
anyone access the old file did not give: the new file keeps the old file's access list, its
group where the user may give it (else the group loses its access), its user attributes, and
its set-id bits only while owner and group stay. A new output (/E to a new file, /D of a
standard-format file) never grants more than its source: its bits less the creation mask, its
access list, its group where the user may give it; the creation mask narrows a carried access
list as it narrows the bits, and a folder's default access list never reaches an output. And a
write works inside the folder it opened once: another member of a group that may rename entries
above the user's file, swapping that file's folder for a link to a private folder of the user's,
never gets the write into it; nor does a symbolic link such a member plants in place of the
user's file lead a command to a private file.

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

# The users and groups a test class makes, each name ending in the class's TAG, so that classes
# run in parallel (each in its own process) without sharing or racing for them:
#   obaccess   runs the commands
#   obswapper  another member of obshared, who swaps folders in a shared folder
#   obfriend   named in access lists
#   obshared   a group the user is a member of
#   obother    a group the user is not a member of
# The class removes them when it ends, also after a failure; a user left by a killed run is taken
# over by the next run of its class and removed then.
TAGS = ("ip", "no", "fs", "pl")
USER_ROLES = ("obaccess", "obswapper", "obfriend")
GROUP_ROLES = ("obshared", "obother")
PASSWORD = "Acc3ss!pass"
PLAIN = b"secret plain text\n" * 300


def exists(database, name):
    return subprocess.run(["getent", database, name], stdout=subprocess.DEVNULL).returncode == 0


def ensure_group(name):
    if not exists("group", name):
        subprocess.run(["groupadd", name], check=True)


def ensure_user(name, *groups):
    if not exists("passwd", name):
        args = ["useradd", "-M", "-U", "-s", "/usr/sbin/nologin"]
        if groups:
            args += ["-G", ",".join(groups)]
        subprocess.run(args + [name], check=True)


def remove_users_and_groups(tag):
    """Removes the users (with their own groups) and the groups of the class with this tag."""
    for role in USER_ROLES:
        name = role + tag
        if exists("passwd", name) and subprocess.run(["userdel", name], stderr=subprocess.DEVNULL).returncode != 0:
            # A process of the user's keyring session may still be ending.
            subprocess.run(["userdel", "-f", name], check=True)
        if exists("group", name):
            subprocess.run(["groupdel", name], check=True)
    for role in GROUP_ROLES:
        if exists("group", role + tag):
            subprocess.run(["groupdel", role + tag], check=True)


def can_run():
    return os.geteuid() == 0 and all(shutil.which(tool) for tool in ("useradd", "setpriv", "setfacl", "getfacl"))


class UserSession:
    """An agent process run as the user inside its own keyring session."""

    def __init__(self, name, home, env):
        user = pwd.getpwnam(name)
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


def access_list(path, effective=True):
    """The access list as getfacl shows it, without the comment lines (and without the effective
    rights of entries the mask narrows when effective is false)."""
    options = ["-c", "-p"] + ([] if effective else ["-E"])
    out = subprocess.run(["getfacl"] + options + [path], check=True, stdout=subprocess.PIPE, text=True).stdout
    return [line for line in out.splitlines() if line]


class AccessTestCase(unittest.TestCase):
    """The user's session, the program copied into the user's own folder, and a key "Work"."""

    TAG = None  # one of TAGS, per class

    @classmethod
    def setUpClass(cls):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest("OMBRELUNE does not name the built program")
        if not can_run():
            raise unittest.SkipTest("needs root, useradd, setpriv and the acl tools to act as another user")
        cls.USER, cls.SWAPPER, cls.FRIEND = (role + cls.TAG for role in USER_ROLES)
        cls.SHARED, cls.OTHER = (role + cls.TAG for role in GROUP_ROLES)
        cls.addClassCleanup(remove_users_and_groups, cls.TAG)
        for group in (cls.SHARED, cls.OTHER):
            ensure_group(group)
        ensure_user(cls.FRIEND)
        ensure_user(cls.USER, cls.SHARED)
        cls.uid = pwd.getpwnam(cls.USER).pw_uid
        cls.own_group = pwd.getpwnam(cls.USER).pw_gid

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
        self.env = env
        self.session = UserSession(self.USER, self.home, env)
        self.addCleanup(self.session.close)
        self.cli("/A", "Work", PASSWORD)

    def cli(self, *args, code=0):
        result = self.session.run(self.program, *args)
        self.assertEqual(result["rc"], code, result)
        return result["out"]

    def cli_with_umask(self, mask, *args):
        """Runs the program under the creation mask mask (octal text)."""
        result = self.session.run("/bin/sh", "-c", 'umask %s && exec "$0" "$@"' % mask, self.program, *args)
        self.assertEqual(result["rc"], 0, result)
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


class InPlaceAccessTest(AccessTestCase):
    TAG = "ip"

    def test_in_place_keeps_access_list_group_attributes_and_set_id_bits(self):
        friend = "user:%s:r--" % self.FRIEND
        # (what, mode, group, access-list entries, expected mode, expected group, expected list lines)
        cases = [
            ("group::--- with a friend and mask::r--", 0o640, None, "g::---,u:%s:r--,m::r--" % self.FRIEND,
             0o640, None, ["user::rw-", friend, "group::---", "mask::r--", "other::---"]),
            ("a group the user is not in", 0o640, self.OTHER, None, 0o600, "own", None),
            ("a group-writable file of a group the user is not in", 0o660, self.OTHER, None, 0o600, "own", None),
            ("a group the user is in", 0o640, self.SHARED, None, 0o640, self.SHARED, None),
            ("set-group-id in a group the user is not in", 0o2750, self.OTHER, None, 0o700, "own", None),
            ("set-group-id in a group the user is in", 0o2750, self.SHARED, None, 0o2750, self.SHARED, None),
            ("an access list on a file of a group the user is not in", 0o640, self.OTHER,
             "g::r--,u:%s:r--,m::r--" % self.FRIEND,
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


class NewOutputAccessTest(AccessTestCase):
    TAG = "no"

    def test_a_new_output_grants_no_more_than_its_source(self):
        friend = "user:%s:r--" % self.FRIEND
        # (what, mode, group, access-list entries, expected mode, expected group, expected list lines)
        cases = [
            ("group::--- with a friend and mask::r--", 0o640, None, "g::---,u:%s:r--,m::r--" % self.FRIEND,
             0o640, None, ["user::rw-", friend, "group::---", "mask::r--", "other::---"]),
            ("a group the user is in", 0o640, self.SHARED, None, 0o640, self.SHARED, None),
            ("a group the user is not in", 0o640, self.OTHER, None, 0o600, "own", None),
            ("a group the user is not in, readable by all", 0o664, self.OTHER, None, 0o644, "own", None),
        ]
        for number, (what, mode, group, entries, want_mode, want_group, want_list) in enumerate(cases):
            for direction in ("/E", "/D"):
                with self.subTest(what, direction=direction):
                    path = self.file("n%d%s.txt" % (number, direction[1]), client_format=False)
                    if direction == "/D":
                        self.cli("/E", path, "/N", "Work")
                        os.unlink(path)
                        path += ".qelvox"
                    if group is not None:
                        os.chown(path, -1, grp.getgrnam(group).gr_gid)
                    os.chmod(path, mode)
                    if entries is not None:
                        self.as_user("setfacl", "-m", entries, path)
                    if direction == "/E":
                        self.cli("/E", path, "/N", "Work")
                        output = path + ".qelvox"
                    else:
                        self.cli("/D", path, "/S")
                        output = path[:-len(".qelvox")]
                    st = os.stat(output)
                    expected_gid = self.own_group if want_group == "own" else \
                        grp.getgrnam(want_group).gr_gid if want_group else os.stat(path).st_gid
                    self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_gid), (oct(want_mode), expected_gid))
                    if want_list is not None:
                        self.assertEqual(access_list(output), want_list)
                    else:
                        self.assertNotIn("mask::", "\n".join(access_list(output)))
        self.assertEqual([name for name in os.listdir(self.work) if name.startswith(".ombrelune-")], [])

    def test_the_creation_mask_narrows_a_carried_access_list(self):
        # (umask, expected mode, expected mask entry): the mask narrows the list's owner, mask and
        # other entries as it narrows permission bits, so the friend gets no more than the group.
        cases = [("077", 0o600, "mask::---"), ("027", 0o640, "mask::r--"), ("007", 0o660, "mask::rw-")]
        for number, (mask, want_mode, want_mask) in enumerate(cases):
            for direction in ("/E", "/D"):
                with self.subTest(umask=mask, direction=direction):
                    path = self.file("u%d%s.txt" % (number, direction[1]), client_format=False)
                    if direction == "/D":
                        self.cli("/E", path, "/N", "Work")
                        os.unlink(path)
                        path += ".qelvox"
                    os.chmod(path, 0o660)
                    self.as_user("setfacl", "-m", "u:%s:rw-" % self.FRIEND, path)
                    if direction == "/E":
                        self.cli_with_umask(mask, "/E", path, "/N", "Work")
                        output = path + ".qelvox"
                    else:
                        self.cli_with_umask(mask, "/D", path, "/S")
                        output = path[:-len(".qelvox")]
                    self.assertEqual(oct(stat.S_IMODE(os.stat(output).st_mode)), oct(want_mode))
                    self.assertEqual(access_list(output, effective=False),
                                     ["user::rw-", "user:%s:rw-" % self.FRIEND, "group::rw-", want_mask, "other::---"])

    def test_a_folder_default_list_never_reaches_an_output(self):
        # A folder that the group SHARED may write, whose default list gives that group everything.
        shared = os.path.join(self.work, "shared")
        os.mkdir(shared)
        os.chown(shared, self.uid, grp.getgrnam(self.SHARED).gr_gid)
        os.chmod(shared, 0o770)
        subprocess.run(["setfacl", "-d", "-m", "g:%s:rwx" % self.SHARED, shared], check=True)
        # (what, source made in the client format, command, output name)
        cases = [
            ("decrypt to a new file", False, ("/D", "{0}.qelvox", "/S"), "{0}"),
            ("encrypt to a new file", False, ("/E", "{0}", "/N", "Work"), "{0}.qelvox"),
            ("encrypt in place", False, ("/E", "{0}", "/N", "Work", "/X"), "{0}"),
            ("decrypt in place", True, ("/D", "{0}", "/S"), "{0}"),
        ]
        for number, (what, client_format, command, output) in enumerate(cases):
            with self.subTest(what):
                # Made outside the folder and moved in, so that it has no access list of its own.
                name = "doc%d.txt" % number
                made = self.file(name, client_format)
                if command[1] == "{0}.qelvox":
                    self.cli("/E", made, "/N", "Work")
                    os.unlink(made)
                    made += ".qelvox"
                source = os.path.join(shared, os.path.basename(made))
                os.rename(made, source)
                os.chmod(source, 0o640)
                base = os.path.join(shared, name)
                self.cli(*[part.format(base) for part in command])
                out = output.format(base)
                self.assertEqual(oct(stat.S_IMODE(os.stat(out).st_mode)), oct(0o640))
                self.assertEqual(access_list(out), ["user::rw-", "group::r--", "other::---"])
        self.assertEqual([name for name in os.listdir(shared) if name.startswith(".ombrelune-")], [])



SWAPPER_SCRIPT = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])
end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end and not os.path.exists(sys.argv[4]):
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        swaps += 1
print(swaps)
"""


class FolderSwapTest(AccessTestCase):
    """share/ is writable by the group obshared (not sticky); the user keeps share/team/big.bin there
    and a private work/big.bin. Another member of obshared makes share/evil a link to the user's
    work folder and swaps share/team and share/evil in a tight loop while the user encrypts the
    shared file in place (/X) and decrypts it in place again, a bounded number of times."""

    TAG = "fs"
    RUNS = 12
    SIZE = 24 * 1024 * 1024

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ensure_user(cls.SWAPPER, cls.SHARED)

    def test_a_folder_swapped_on_the_path_never_steers_the_write_into_another_file(self):
        base = tempfile.mkdtemp(prefix="ob-swap-", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        share = os.path.join(base, "share")
        os.mkdir(share)
        os.chown(share, self.uid, grp.getgrnam(self.SHARED).gr_gid)
        os.chmod(share, 0o770)
        team = os.path.join(share, "team")
        os.mkdir(team)
        os.chown(team, self.uid, self.own_group)
        os.chmod(team, 0o700)
        evil = os.path.join(share, "evil")
        os.symlink(self.work, evil)
        os.lchown(evil, pwd.getpwnam(self.SWAPPER).pw_uid, grp.getgrnam(self.SHARED).gr_gid)
        shared_plain = os.urandom(self.SIZE)
        private_plain = os.urandom(1000)
        for path, content in ((os.path.join(team, "big.bin"), shared_plain),
                              (os.path.join(self.work, "big.bin"), private_plain)):
            with open(path, "wb") as f:
                f.write(content)
            os.chown(path, self.uid, self.own_group)
            os.chmod(path, 0o600)
        script = os.path.join(base, "swapper.py")
        with open(script, "w") as f:
            f.write(SWAPPER_SCRIPT)
        os.chmod(script, 0o644)
        stop = os.path.join(base, "stop")
        swapper = pwd.getpwnam(self.SWAPPER)
        proc = subprocess.Popen(["setpriv", "--reuid=%d" % swapper.pw_uid, "--regid=%d" % swapper.pw_gid,
                                 "--init-groups", "/usr/bin/python3", script, team, evil, "240", stop],
                                stdout=subprocess.PIPE, text=True)
        try:
            shared = os.path.join(team, "big.bin")
            for _ in range(self.RUNS):
                # Either may fail when the swap falls between its steps; neither may write elsewhere.
                self.session.run(self.program, "/E", shared, "/N", "Work", "/X")
                self.session.run(self.program, "/D", shared, "/S")
        finally:
            with open(stop, "w"):
                pass
            swaps = int(proc.communicate(timeout=60)[0] or 0)
        self.assertGreater(swaps, 0, "the folders were never swapped")
        # The scene as it was: team in its place.
        if os.path.islink(team):
            os.rename(team, team + ".link")
            os.rename(evil, team)
            os.rename(team + ".link", evil)
        # The private file holds its own content: unchanged, or at most encrypted in place (a swap
        # before the folder was opened made the path name it), never the shared file's.
        private = os.path.join(self.work, "big.bin")
        with open(private, "rb") as f:
            content = f.read()
        if content != private_plain:
            self.cli("/D", private, "/S")
            with open(private, "rb") as f:
                content = f.read()
        self.assertEqual(len(content), len(private_plain), "the private file holds the shared one's content")
        self.assertEqual(content, private_plain)
        shared = os.path.join(team, "big.bin")
        with open(shared, "rb") as f:
            content = f.read()
        if content != shared_plain:
            self.cli("/D", shared, "/S")
            with open(shared, "rb") as f:
                content = f.read()
        self.assertEqual(content == shared_plain, True, "the shared file lost its content")
        for folder in (team, self.work):
            self.assertEqual([n for n in os.listdir(folder) if n.startswith(".ombrelune-")], [], folder)


LINK_REFUSED = {
    "en": "A symbolic link of another user's is not followed: it stands in a folder that others may write, so it "
          "may have been put there to lead to another file of yours. Open the file it leads to directly if you "
          "trust it. The link and its owner:",
    "de": "Ein symbolischer Link eines anderen Benutzers wird nicht verfolgt: Er steht in einem Ordner, in den auch "
          "andere schreiben dürfen, und kann daher dort abgelegt worden sein, um auf eine andere Ihrer Dateien zu "
          "führen. Öffnen Sie die Datei, auf die er führt, direkt, wenn Sie ihm vertrauen. Der Link und sein "
          "Besitzer:",
}
LINK_MOVABLE = {
    "en": "A symbolic link is not followed: it stands in a folder where others may rename files, so it may have "
          "been moved to this name, even if it is yours, to lead to another file of yours. Open the file it leads "
          "to directly if you trust it. The link and its owner:",
    "de": "Ein symbolischer Link wird nicht verfolgt: Er steht in einem Ordner, in dem auch andere Dateien "
          "umbenennen dürfen, und kann daher, auch wenn er Ihnen gehört, an diesen Namen verschoben worden sein, "
          "um auf eine andere Ihrer Dateien zu führen. Öffnen Sie die Datei, auf die er führt, direkt, wenn Sie "
          "ihm vertrauen. Der Link und sein Besitzer:",
}


class PlantedLinkTest(AccessTestCase):
    """A shared folder that the group obshared may write, not sticky. Another member of the group
    (obswapper, the planter) puts a symbolic link at the name of the user's file there: a link of
    its own to a file in the user's private 0700 folder, or a link of the user's or root's that it
    moves onto the name; or it swaps a folder on the way to the user's file for a link to a folder
    of its own. /D and /E ... /X through such a link are refused with a message naming the link,
    its owner and why, and the private file stays as it was. Links the user made in a sticky
    shared folder, and links in folders only the user may write, are followed as before."""

    TAG = "pl"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ensure_user(cls.SWAPPER, cls.SHARED)
        cls.planter = pwd.getpwnam(cls.SWAPPER)

    def as_planter(self, *argv):
        subprocess.run(["setpriv", "--reuid=%d" % self.planter.pw_uid, "--regid=%d" % self.planter.pw_gid,
                        "--init-groups"] + list(argv), check=True)

    def folder(self, base, name, uid, gid, mode):
        path = os.path.join(base, name)
        os.mkdir(path)
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def base(self, prefix):
        base = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        os.chmod(base, 0o755)
        return base

    def test_a_link_someone_else_may_have_put_there_is_refused_and_the_private_file_stays(self):
        base = self.base("ob-planted-")
        shared_gid = grp.getgrnam(self.SHARED).gr_gid
        folders = {
            "shared": self.folder(base, "shared", self.uid, shared_gid, 0o770),
            "sticky": self.folder(base, "sticky", self.uid, shared_gid, 0o1770),
            "own": self.folder(base, "own", self.uid, self.own_group, 0o755),
            "planter's": self.folder(base, "planters", self.planter.pw_uid, self.planter.pw_gid, 0o755),
        }
        # (what, folder of the link, who makes the link, message (None: followed), owner named)
        cases = [
            ("another member's link in the shared folder", "shared", "planter", LINK_REFUSED, self.SWAPPER),
            ("another user's link in that user's own folder", "planter's", "planter", LINK_REFUSED, self.SWAPPER),
            ("the user's own link, moved to the name by another member", "shared", "user, moved", LINK_MOVABLE,
             self.USER),
            ("root's link, moved to the name by another member", "shared", "root, moved", LINK_MOVABLE, "root"),
            ("the user's own link in a sticky shared folder", "sticky", "user", None, None),
            ("another user's link in a folder only the user may write", "own", "root for the planter", None, None),
        ]
        for number, (what, where, maker, message, owner) in enumerate(cases):
            for command in ("/D", "/X"):
                with self.subTest(what, command=command):
                    private = self.file("secret%d%s.txt" % (number, command[1]), client_format=False)
                    if command == "/D":
                        self.cli("/E", private, "/N", "Work")
                        os.unlink(private)
                        private += ".qelvox"
                        link = os.path.join(folders[where], "report%d.txt.qelvox" % number)
                        args = ["/D", link, "/S"]
                        output = link[:-len(".qelvox")]
                    else:
                        link = os.path.join(folders[where], "notes%d.txt" % number)
                        args = ["/E", link, "/N", "Work", "/X"]
                        output = None
                    with open(private, "rb") as f:
                        before = f.read()
                    inode = os.stat(private).st_ino
                    made = os.path.join(folders[where], "mine%d%s" % (number, command[1]))
                    if maker == "planter":
                        self.as_planter("ln", "-s", private, link)
                    elif maker.startswith("user"):
                        self.as_user("ln", "-s", private, made if maker.endswith("moved") else link)
                    elif maker.startswith("root,"):
                        os.symlink(private, made)
                    else:
                        os.symlink(private, link)
                        os.lchown(link, self.planter.pw_uid, self.planter.pw_gid)
                    if maker.endswith("moved"):
                        self.as_planter("mv", "-T", made, link)
                    result = self.session.run(self.program, *args)
                    if message is None:
                        self.assertEqual(result["rc"], 0, result)
                        if output is not None:
                            with open(output, "rb") as f:
                                self.assertEqual(f.read(), PLAIN)
                        else:
                            with open(private, "rb") as f:
                                self.assertNotEqual(f.read(), before, "the file the link names is encrypted")
                    else:
                        self.assertEqual((result["rc"], result["out"]),
                                         (1, "\n%s %s (%s)\n" % (message["en"], link, owner)))
                        self.assertFalse(output is not None and os.path.lexists(output), "no output beside the link")
                        with open(private, "rb") as f:
                            self.assertEqual(f.read(), before, "the private file is untouched")
                        self.assertEqual(os.stat(private).st_ino, inode)
                        if command == "/D" and maker in ("planter", "user, moved"):
                            german = self.session.run("env", "LANG=de_DE.UTF-8", self.program, *args)
                            self.assertEqual((german["rc"], german["out"]),
                                             (1, "\n%s %s (%s)\n" % (message["de"], link, owner)))
                    self.assertTrue(os.path.islink(link), "the link stays a link")
        for folder in list(folders.values()) + [self.work]:
            self.assertEqual([n for n in os.listdir(folder) if n.startswith(".ombrelune-")], [], folder)

    def test_a_folder_on_the_way_swapped_for_a_link_of_another_member_is_refused(self):
        # team/ (root, group obshared, 2770, not sticky) holds the user's own folder vic/ (2750: the
        # group may read, not write) with docs/report.txt.qelvox under the stored key, and
        # secret.txt.qelvox beside docs/. The planter copies the secret into a folder of its own as
        # evil/docs/report.txt.qelvox, moves vic/ aside and puts a link to evil/ in its place: a run
        # that followed it would write the secret's plain text into the planter's folder.
        base = self.base("ob-midway-")
        shared_gid = grp.getgrnam(self.SHARED).gr_gid
        team = self.folder(base, "team", 0, shared_gid, 0o2770)
        os.chmod(team, 0o2770)
        vic = self.folder(team, "vic", self.uid, shared_gid, 0o2750)
        docs = self.folder(vic, "docs", self.uid, shared_gid, 0o2750)
        planters = self.folder(base, "planter", self.planter.pw_uid, self.planter.pw_gid, 0o755)
        evil = os.path.join(planters, "evil")
        for client_format in (False, True):
            with self.subTest(client_format=client_format):
                if os.path.islink(vic):
                    os.unlink(vic)
                    os.rename(vic + "-aside", vic)
                    shutil.rmtree(evil)
                for folder in (vic, docs):
                    for name in os.listdir(folder):
                        if os.path.isfile(os.path.join(folder, name)):
                            os.unlink(os.path.join(folder, name))
                suffix = "" if client_format else ".qelvox"
                report = os.path.join(docs, "report.txt")
                secret = os.path.join(vic, "secret.txt")
                for path, text in ((report, b"the report\n"), (secret, b"the secret\n" * 100)):
                    with open(path, "wb") as f:
                        f.write(text)
                    os.chown(path, self.uid, shared_gid)
                    os.chmod(path, 0o640)
                    if client_format:
                        self.cli("/E", path, "/N", "Work", "/X")
                    else:
                        self.cli("/E", path, "/N", "Work")
                        os.unlink(path)
                # A folder the user may write, so that a write that followed the link would land.
                self.as_planter("mkdir", "-p", "-m", "0777", os.path.join(evil, "docs"))
                self.as_planter("cp", secret + suffix, os.path.join(evil, "docs", "report.txt" + suffix))
                self.as_planter("chmod", "0644", os.path.join(evil, "docs", "report.txt" + suffix))
                self.as_planter("mv", "-T", vic, vic + "-aside")
                self.as_planter("ln", "-s", evil, vic)
                with open(os.path.join(evil, "docs", "report.txt" + suffix), "rb") as f:
                    copied = f.read()
                result = self.session.run(self.program, "/D", report + suffix, "/S")
                self.assertEqual((result["rc"], result["out"]),
                                 (1, "\n%s %s (%s)\n" % (LINK_REFUSED["en"], vic, self.SWAPPER)))
                # Nothing was written into the planter's folder: no plain text of the secret.
                self.assertEqual(sorted(os.listdir(os.path.join(evil, "docs"))), ["report.txt" + suffix])
                with open(os.path.join(evil, "docs", "report.txt" + suffix), "rb") as f:
                    self.assertEqual(f.read(), copied)
                self.assertEqual(sorted(os.listdir(os.path.join(vic + "-aside", "docs"))), ["report.txt" + suffix])


class NoUserLeftTest(unittest.TestCase):
    """Run after the classes above (a CTest fixture's cleanup): none of their users and groups is
    left on the machine."""

    def test_the_access_tests_removed_their_users_and_groups(self):
        left = [role + tag for tag in TAGS for role in USER_ROLES if exists("passwd", role + tag)]
        left += [role + tag for tag in TAGS for role in USER_ROLES + GROUP_ROLES if exists("group", role + tag)]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
