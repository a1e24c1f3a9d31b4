"""End-to-end tests of the programs beside a hostile neighbour: a second, unprivileged user
of the workstation who plants links, makes folders and files of their own where the wizard,
run as root, will work, and tries to get root to write, copy or change the mode of a file
that is neither the wizard's nor the product's.

    python3 test_neighbour.py --qlstep1 build/qlstep1 --kovftp build/kovftp \\
        --server build/qlupdate-server

Needs root, to run the programs as root and make the neighbour's account (qlneighbour, a
system user without a home, made once and kept, as Debian keeps system users); the
neighbour's own steps run as that user through setpriv. Without root each test is skipped
with the reason.

Every case checks that the neighbour's step really took place (the planted link or folder
was there when the program ran), that no file outside the wizard's and the product's
folders changed (bytes and mode), and how the program ended.
"""

import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)

from test_args import parse_paths  # noqa: E402
from workstation import Workstation  # noqa: E402

ARGS = None
NEIGHBOUR = "qlneighbour"


def neighbour():
    """The neighbour's (uid, gid), made when missing; None when this is not root."""
    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(NEIGHBOUR)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                        "/usr/sbin/nologin", NEIGHBOUR], check=True)
        entry = pwd.getpwnam(NEIGHBOUR)
    return entry.pw_uid, entry.pw_gid


def as_neighbour(*command):
    """Runs a command as the neighbour; its exit code."""
    uid, gid = neighbour()
    return subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid,
                           "--clear-groups", "--"] + list(command),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          check=False).returncode


def snapshot(folder):
    """Every entry below folder: its kind, mode, owner and (for a file) its bytes."""
    seen = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(path)
            seen[os.path.relpath(path, folder)] = (stat.S_IFMT(st.st_mode),
                                                   stat.S_IMODE(st.st_mode), st.st_uid, data)
    return seen


class NeighbourTest(unittest.TestCase):
    def setUp(self):
        if neighbour() is None:
            self.skipTest("needs root, to run the programs as root beside a second user")
        self.dir = tempfile.mkdtemp(prefix="qlneighbour.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # What the neighbour would like root to overwrite or open up: root's own files.
        self.outside = os.path.join(self.dir, "outside")
        os.makedirs(os.path.join(self.outside, "empty"))
        with open(os.path.join(self.outside, "secret"), "w") as f:
            f.write("root's own\n")
        os.chmod(os.path.join(self.outside, "secret"), 0o600)
        # A folder every user may write, each entry its owner's: /tmp, as it is everywhere.
        self.shared = os.path.join(self.dir, "shared")
        os.mkdir(self.shared)
        os.chmod(self.shared, 0o1777)
        # A folder every user may write, without that protection.
        self.open = os.path.join(self.dir, "open")
        os.mkdir(self.open)
        os.chmod(self.open, 0o777)
        os.chmod(self.dir, 0o755)  # the neighbour can reach the two folders
        self.before = snapshot(self.outside)

    def tearDown(self):
        if hasattr(self, "before"):
            self.assertEqual(snapshot(self.outside), self.before,
                             "a file outside the wizard's and the product's folders changed")

    def run_program(self, *args, env=None):
        p = subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, check=False, env=env)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_a_program_folder_is_never_one_the_neighbour_can_change(self):
        def link_to_roots_folder(folder):
            return as_neighbour("ln", "-s", os.path.join(self.outside, "empty"), folder)

        def their_folder(folder):
            return as_neighbour("mkdir", folder)

        def open_to_all(folder):
            os.mkdir(folder)
            os.chmod(folder, 0o777)
            return 0

        cases = [
            # what, the folder, what the neighbour does first, a part of the refusal
            ("a link the neighbour planted in a shared folder",
             os.path.join(self.shared, "setup1"), link_to_roots_folder,
             "is a symbolic link, not a folder"),
            ("a dangling link the neighbour planted",
             os.path.join(self.shared, "setup2"),
             lambda f: as_neighbour("ln", "-s", os.path.join(self.outside, "new"), f),
             "File exists"),
            ("an empty folder the neighbour made", os.path.join(self.shared, "setup3"),
             their_folder, "belongs to another user"),
            ("an empty folder of root's that all may write", os.path.join(self.shared, "setup4"),
             open_to_all, "may be written by all users"),
            ("a new folder in a folder the neighbour may write", os.path.join(self.open, "setup5"),
             lambda f: 0, self.open + " may be written by all users"),
        ]
        for what, folder, plant, refusal in cases:
            with self.subTest(what):
                self.assertEqual(plant(folder), 0, "the neighbour's step failed")
                planted = os.path.lexists(folder)
                code, out, err = self.run_program(ARGS.qlstep1, "--make-program-folder", folder)
                self.assertEqual((code, out), (1, ""), err)
                self.assertIn(refusal, err)
                # Nothing was made in it, and a folder the call made is gone again.
                if os.path.isdir(folder) and not os.path.islink(folder):
                    self.assertEqual(os.listdir(folder), [])
                elif not planted:
                    self.assertFalse(os.path.lexists(folder))
        self.assertEqual(os.listdir(os.path.join(self.outside, "empty")), [])

    def test_a_program_folder_made_as_root_keeps_the_neighbour_out(self):
        folder = os.path.join(self.shared, "setup")
        code, out, err = self.run_program(ARGS.qlstep1, "--make-program-folder", folder)
        self.assertEqual(code, 0, err)
        # The neighbour can neither plant a link for the next copy nor swap a program.
        self.assertNotEqual(as_neighbour("ln", "-s", os.path.join(self.outside, "secret"),
                                         os.path.join(folder, "QLSTEP1.LOG")), 0)
        self.assertNotEqual(as_neighbour("mv", folder, folder + ".theirs"), 0)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(os.stat(folder).st_uid, 0)

    def workstation_in_shared_temp(self, name):
        """A workstation whose temporary folder is the shared one, with settings that end
        the start at once (a manifest key that is no key) once the run log has lines."""
        ws = Workstation(os.path.join(self.dir, name), ARGS.qlstep1)
        ws.write_settings(service={"ManifestKey": "no-key"})
        env = {k: v for k, v in ws.env().items() if k != "DISPLAY"}
        env["TEMP"] = self.shared
        return ws, env

    def test_the_run_log_is_never_written_through_what_the_neighbour_put_there(self):
        log = os.path.join(self.shared, "QLSTEP1.LOG")
        cases = [
            # what, the neighbour's step, whether the wizard takes the name back (else it
            # stops, and what is there stays)
            ("a link to root's file", ["ln", "-s", os.path.join(self.outside, "secret"), log],
             True),
            ("a link to where a new file would go",
             ["ln", "-s", os.path.join(self.outside, "new"), log], True),
            ("a file of the neighbour's, readable and writable by all",
             ["sh", "-c", "umask 0; echo theirs > '%s'" % log], True),
            ("a pipe", ["mkfifo", "-m", "666", log], False),
        ]
        for n, (what, command, taken_back) in enumerate(cases):
            with self.subTest(what):
                ws, env = self.workstation_in_shared_temp("ws%d" % n)
                if os.path.lexists(log):
                    os.unlink(log)
                self.assertEqual(as_neighbour(*command), 0, "the neighbour's step failed")
                planted = os.lstat(log)
                code, _, err = self.run_program(ws.qlstep1, "--unattended", "--client-id",
                                                "AB-1", env=env)
                st = os.lstat(log)
                if not taken_back:
                    # Neither written nor removed: the start stops and says why.
                    self.assertEqual(code, 1, err)
                    self.assertIn(log + " is not written: it is a device, pipe or socket", err)
                    self.assertEqual(stat.S_IFMT(st.st_mode), stat.S_IFMT(planted.st_mode))
                    continue
                self.assertEqual(code, 14, err)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_nlink),
                                 (0, 0o600, 1))
                with open(log, "rb") as f:
                    self.assertIn(b"ManifestKey", f.read())
                # The neighbour cannot read what the run wrote.
                self.assertNotEqual(as_neighbour("cat", log), 0)

    def test_an_interrupted_run_is_never_settled_through_what_the_neighbour_put_there(self):
        def backup_swapped_for_a_link(backup, service):
            return as_neighbour("sh", "-c", "rm -f '%s/QLW20.EXE' && ln -s '%s' '%s/QLW20.EXE'"
                                % (backup, os.path.join(self.outside, "secret"), backup))

        def backup_folder_swapped_for_a_link(backup, service):
            decoy = os.path.join(self.outside, "decoy")
            return as_neighbour("sh", "-c", "mv '%s' '%s.old' && ln -s '%s' '%s'"
                                % (backup, backup, decoy, backup))

        def nothing_but_the_folders(backup, service):
            return 0

        cases = [
            # what, the neighbour's step, the folder the neighbour may write, the refusal
            ("a backup swapped for a link to root's file", backup_swapped_for_a_link, "BACKUP",
             "is a symbolic link"),
            ("the folder of the backups swapped for a link", backup_folder_swapped_for_a_link,
             "SERVICE", "is a symbolic link"),
            ("a folder of the backups the neighbour may write", nothing_but_the_folders,
             "BACKUP", "another user could change what the records name"),
        ]
        decoy = os.path.join(self.outside, "decoy")
        os.makedirs(decoy, exist_ok=True)
        with open(os.path.join(decoy, "QLW20.EXE"), "wb") as f:
            f.write(b"root's decoy\n")
        self.before = snapshot(self.outside)
        for n, (what, plant, writable, refusal) in enumerate(cases):
            with self.subTest(what):
                ws = Workstation(os.path.join(self.dir, "settle%d" % n), ARGS.qlstep1)
                target = os.path.join(ws.product, "QLW20.EXE")
                service = os.path.join(ws.product, "UPDATE", "SERVICE")
                backup = os.path.join(service, "20261212", "BACKUP")
                os.makedirs(backup)
                # The run was cut short after it replaced QLW20.EXE: its backup and the new
                # file are in place, and the journal says so.
                os.link(target, os.path.join(backup, "QLW20.EXE"))
                os.unlink(target)
                with open(target, "wb") as f:
                    f.write(b"new QLW20.EXE\n")
                with open(os.path.join(ws.program, "QLSTEP1.JNL"), "wb") as f:
                    f.write(("QLSTEP1-JOURNAL 1\r\nfile\t%s\t%s\t%s.qlstep1-new\t%d\t\t\r\n"
                             % (target, os.path.join(backup, "QLW20.EXE"), target, 0o666))
                            .encode())
                # The product let the neighbour write a folder of its update tree.
                opened = backup if writable == "BACKUP" else os.path.join(service, "20261212")
                for folder in (ws.root, ws.product, os.path.join(ws.product, "UPDATE"), service,
                               os.path.join(service, "20261212"), backup):
                    os.chmod(folder, 0o777 if folder == opened else 0o755)
                self.assertEqual(plant(backup, service), 0, "the neighbour's step failed")
                product = snapshot(ws.product)
                code, _, err = self.run_program(
                    ws.qlstep1, "--unattended", "--client-id", "AB-1",
                    env={k: v for k, v in ws.env().items() if k != "DISPLAY"})
                self.assertEqual(code, 12, err)
                self.assertIn(refusal, err)
                self.assertEqual(snapshot(ws.product), product)
                self.assertTrue(os.path.exists(os.path.join(ws.program, "QLSTEP1.JNL")))


def main():
    global ARGS
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server"])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
