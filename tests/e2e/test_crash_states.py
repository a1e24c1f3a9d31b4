"""Every crash state of a real setup run, settled by the next start.

    python3 test_crash_states.py --qlstep1 build/qlstep1 --kovftp build/kovftp \\
        --server build/qlupdate-server

One unattended run on a sandboxed workstation, against the reference update server and an
FTP server with signed files, is recorded with strace. Its file-system calls are replayed on
a model of the program folder and the product folder (tools/crash_model.py), and after each
call that changes them the model gives every state a power cut may leave there: nothing
lost, every unflushed byte lost, every unflushed name lost, both, and the names of each
folder lost or kept on their own. Each distinct state is laid out on the disk, the wizard is
started on it (it settles what it finds, then sets the workstation up) and started once
more. Every state must end with the seven new files and the client number recorded, every
backup the original it stands for, nothing left of the run's temporary files, and the
second start saying "already set up": never a mixed or empty product, a success that is not
one, or a start that refuses although nothing that was flushed was lost.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import crash_model  # noqa: E402
from services import DOWNLOAD_LIST, FtpService, UpdateService, sign_folder  # noqa: E402
from test_args import parse_paths  # noqa: E402
from workstation import Workstation  # noqa: E402

ARGS = None
PASSWORD = "crash-ftp-Pw-7731"
CLIENT = ["--client-id", "AB-1", "--expect-name", "Acme Dental"]
PROGRAMS = ("qlstep1", "kovftp")
SET_UP, ALREADY_SET_UP = 0, 3


def new_bytes(name):
    return ("new %s\n" % name).encode() * 64


def old_bytes(name):
    return ("old %s\n" % name).encode()


class CrashStatesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlcrash.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        ws = Workstation(os.path.join(self.dir, "ws"), ARGS.qlstep1)
        updates = UpdateService(ARGS.server, os.path.join(self.dir, "server"))
        self.addCleanup(updates.stop)
        updates.add_account("AB-1", "Acme Dental")
        updates.start()
        ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(ftp.stop)
        key = sign_folder(ARGS.server, ftp.folder, os.path.join(self.dir, "vendor.key"))
        ws.prepare_update(ARGS.kovftp, ftp.port, updates.url, PASSWORD)
        ws.write_settings(service={"UpdateServerUrl": updates.url, "FtpPassword": PASSWORD,
                                   "ManifestKey": key, "RequireManifest": "TRUE"})
        # Any size of QLW20.EXE: the second start must get as far as "already set up".
        ws.write_required_list(["%WINDIR%;quillon.ini;0", "%QUILLONAPPPATH%;QLW20.EXE;0",
                                "%APPPATH%;qlstep1"])
        with open(os.path.join(ws.product, "QLGLOBAL.INI"), "rb") as f:
            self.global_before = f.read()
        self.ws, self.ftp_port = ws, ftp.port
        self.roots = [ws.program, ws.product]
        self.env = {k: v for k, v in ws.env().items() if k != "DISPLAY"}

    def start(self):
        """Exit code and stderr of one start of the wizard on the workstation as it is."""
        for name in os.listdir(self.ws.temp):
            os.unlink(os.path.join(self.ws.temp, name))
        p = subprocess.run([self.ws.qlstep1, "--unattended"] + CLIENT, cwd=self.ws.program,
                           env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=180, check=False)
        return p.returncode, p.stderr.decode(errors="replace")

    def read(self, *parts):
        path = os.path.join(*parts)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def faults_of_set_up_workstation(self):
        """What is wrong with a workstation that should be set up, one line a fault."""
        ws, faults = self.ws, []
        for name in DOWNLOAD_LIST:
            got = self.read(ws.product, name)
            if got != new_bytes(name):
                faults.append("%s holds %s" % (name, "nothing" if got is None else
                                               "%d bytes that are not the new file" % len(got)))
        recorded = self.read(ws.product, "QLGLOBAL.INI") or b""
        if b"\r\nCN=AB-1\r\n" not in recorded or b"Station=22" not in recorded:
            faults.append("QLGLOBAL.INI does not hold the client number and its own lines")
        for folder, _, files in os.walk(os.path.join(ws.product, "UPDATE")):
            if "BACKUP" not in folder.split(os.sep):
                continue
            for name in files:
                want = self.global_before if name == "QLGLOBAL.INI" else old_bytes(name)
                if self.read(folder, name) != want:
                    faults.append("the backup %s is not the original" % os.path.join(folder, name))
        for root in self.roots:
            for folder, _, files in os.walk(root):
                faults += ["%s is left behind" % os.path.join(folder, n) for n in files
                           if ".qlstep1-" in n or n.endswith(".part")]
        if os.path.exists(os.path.join(ws.program, "QLSTEP1.JNL")):
            faults.append("the journal is left behind")
        kovftp = self.read(ws.kovftp_ini) or b""
        if PASSWORD.encode() in kovftp or ("FTPPortNo=%d" % self.ftp_port).encode() not in kovftp:
            faults.append("kovftp.ini holds the account or has lost the administrator's port")
        return faults

    def test_every_crash_state_of_a_run_is_settled_and_set_up(self):
        pristine = os.path.join(self.dir, "pristine")
        os.makedirs(pristine)
        model = crash_model.DiskModel(self.roots, PROGRAMS, pristine)
        trace = os.path.join(self.dir, "run.trace")
        code = crash_model.record([self.ws.qlstep1, "--unattended"] + CLIENT, trace,
                                  self.ws.program, self.env)
        self.assertEqual(code, SET_UP, "the recorded run did not set the workstation up")
        self.assertEqual(self.faults_of_set_up_workstation(), [])

        states = {}
        for call in crash_model.parse(trace):
            if not model.apply(call):
                continue
            for lost, picture in model.crash_states():
                states.setdefault(crash_model.digest(picture), (call, lost, picture))
        # The model followed the run: it ends where the disk is.
        modelled = {p: e[:2] for p, e in model.picture().items()}
        actual = crash_model.on_disk(self.roots, PROGRAMS)
        for path, entry in actual.items():
            if entry[0] == "f" and entry[1] is None:  # a program, never written
                self.assertIsInstance(modelled.get(path, (None, None))[1], crash_model.Pristine)
                modelled[path] = entry[:2]
        self.assertEqual(modelled, {p: e[:2] for p, e in actual.items()},
                         "the model of the run does not end where the disk does")
        self.assertGreater(len(states), 20)
        sys.stderr.write("%d distinct crash states\n" % len(states))

        failures = []
        for call, lost, picture in states.values():
            crash_model.lay_out(picture, self.roots)
            code, err = self.start()
            faults = [] if code in (SET_UP, ALREADY_SET_UP) else [
                "the first start ended with %d: %s" % (code, err.strip().splitlines()[-3:])]
            faults += self.faults_of_set_up_workstation()
            if not faults:
                before = crash_model.on_disk([self.ws.product])
                code, err = self.start()
                if code != ALREADY_SET_UP:
                    faults.append("the second start ended with %d, not 'already set up'" % code)
                elif crash_model.on_disk([self.ws.product]) != before:
                    faults.append("the second start changed the product")
            if faults:
                failures.append("a crash after %s, losing %s: %s" % (call, lost, "; ".join(faults)))
        self.assertEqual(failures, [], "%d of %d crash states end badly:\n%s"
                         % (len(failures), len(states), "\n".join(failures)))


if __name__ == "__main__":
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server"])
    unittest.main(argv=[sys.argv[0]] + rest)
