"""End-to-end tests of "qlstep1 --unattended": the real program, without a display, against
the reference update server and an FTP server on loopback, on a sandboxed workstation; and
the command lines of the three programs.

    python3 test_unattended.py --qlstep1 build/qlstep1 --kovftp build/kovftp \\
        --server build/qlupdate-server [--fault-preload build/libqlfault.so]

With --fault-preload (the test-only preload that kills a program at an exact file-system
call) the interrupted runs are tested too.
"""

import glob
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)

from services import DOWNLOAD_LIST, FtpService, HostileHttp, UpdateService  # noqa: E402
from test_args import parse_paths  # noqa: E402
from workstation import Workstation  # noqa: E402

ARGS = None
PASSWORD = "e2e-ftp-Pw-5190"


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(what)
        time.sleep(0.05)


def closed_port(test):
    """A loopback port nothing listens on: bound without listening for the rest of the test,
    so that no other program can take it meanwhile and a connection to it is refused."""
    s = socket.socket()
    test.addCleanup(s.close)
    s.bind(("127.0.0.1", 0))
    return s.getsockname()[1]


class UnattendedRunTest(unittest.TestCase):
    # What a suite of the Windows program under Wine changes (test_wizard_wine.py): no
    # POSIX signals, file locks or preload there.
    POSIX = True

    def new_workstation(self, root):
        return Workstation(root, ARGS.qlstep1)

    def wizard_command(self, ws):
        return [ws.qlstep1]

    def wizard_env(self, ws):
        return {k: v for k, v in ws.env().items() if k != "DISPLAY"}

    def posted_folder(self, ws):
        """The product folder as the wizard reports it to the server."""
        return ws.product

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qlunatt.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def workstation(self, name, ftp_files=None, ftp_extra=()):
        """A workstation of its own with the account AB-1 (Acme Dental) on a running update
        server and the seven files on a running FTP server."""
        root = os.path.join(self.dir, name)
        ws = self.new_workstation(root)
        ws.install_viewer_stub(os.path.join(root, "viewer-args"))
        updates = UpdateService(ARGS.server, os.path.join(root, "server"))
        self.addCleanup(updates.stop)
        updates.add_account("AB-1", "Acme Dental", "1 Main St", "Portland", "OR", "97201",
                            "503-555-0100")
        updates.start()
        ftp = FtpService(os.path.join(root, "ftp"), PASSWORD, files=ftp_files, extra=ftp_extra)
        self.addCleanup(ftp.stop)
        ws.prepare_update(ARGS.kovftp, ftp.port, updates.url, PASSWORD)
        return ws, updates

    def start_wizard(self, ws, *args, env=None):
        """The unattended wizard, started; its stdout and stderr go to files of the test."""
        environ = self.wizard_env(ws)
        environ.update(env or {})
        out = open(os.path.join(ws.root, "stdout"), "w+b")
        err = open(os.path.join(ws.root, "stderr"), "w+b")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen(self.wizard_command(ws) + ["--unattended", *args],
                                cwd=ws.program, env=environ,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, out, err

    def wait_wizard(self, started):
        """(exit code, stdout, stderr) of a wizard start_wizard started."""
        proc, out, err = started
        code = proc.wait(timeout=180)
        out.seek(0)
        err.seek(0)
        # The Windows program ends its lines with CR LF.
        return (code, out.read().decode(errors="replace").replace("\r\n", "\n"),
                err.read().decode(errors="replace").replace("\r\n", "\n"))

    def run_wizard(self, ws, *args, env=None):
        return self.wait_wizard(self.start_wizard(ws, *args, env=env))

    def product_file(self, ws, name):
        with open(os.path.join(ws.product, name), "rb") as f:
            return f.read()

    def shown_path(self, path):
        """A path of the test's as the wizard names it."""
        return path

    def assert_ending(self, err, ws, code):
        """The last lines on stderr: the exit code, then where the run log is, when there is
        one."""
        ending = "qlstep1: exit code %d\n" % code
        if os.path.exists(ws.log_path):
            ending += "qlstep1: run log: %s\n" % self.shown_path(ws.log_path)
        self.assertTrue(err.endswith(ending), "%r does not end with %r" % (err[-300:], ending))

    def assert_account_removed(self, ws):
        with open(ws.kovftp_ini) as f:
            self.assertNotIn(PASSWORD, f.read())

    def test_a_good_run_installs_records_and_logs(self):
        ws, updates = self.workstation("good")
        code, out, err = self.run_wizard(ws, "--client-id", "ab-1",
                                         "--expect-name", "  ACME dental ")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "")
        for name in ("QLADMIN32.EXE", "QLW20.EXE"):
            self.assertEqual(self.product_file(ws, name), ("new %s\n" % name).encode() * 64)
        self.assertIn(b"CN=AB-1\r\nUQ=1\r\n", self.product_file(ws, "QLGLOBAL.INI"))
        recorded = updates.installations()
        self.assertEqual([r[1:5] for r in recorded],
                         [("AB-1", "VAZ22", "1", self.posted_folder(ws))])
        # A line for each step on stderr, from the typed id to the end.
        self.assertIn("qlstep1: client id AB-1\n", err)
        self.assertIn("qlstep1: account: Acme Dental | 1 Main St", err)
        self.assertIn("qlstep1: Step 1 successful\n", err)
        self.assert_ending(err, ws, 0)
        lines = ws.log_lines()
        self.assertTrue(lines, "no run log")
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")
        self.assert_account_removed(ws)
        # Nobody sits at the screen: the run log is not opened for reading.
        self.assertFalse(os.path.exists(os.path.join(ws.root, "viewer-args")))

    def test_without_an_expected_name_the_account_is_accepted_and_said(self):
        ws, updates = self.workstation("any-name")
        code, _, err = self.run_wizard(ws, "--client-id", "AB-1")
        self.assertEqual(code, 0, err)
        self.assertIn("accepted without a name to check it against: Acme Dental", err)
        self.assertEqual(len(updates.installations()), 1)

    def test_the_log_goes_where_asked_and_already_set_up_can_count_as_success(self):
        ws, updates = self.workstation("log-and-set-up")
        with open(os.path.join(ws.product, "QLGLOBAL.INI"), "ab") as f:
            f.write(b"CN=Q70815\r\n")
        wanted = os.path.join(ws.root, "logs", "run 1.log")
        os.makedirs(os.path.dirname(wanted))
        code, _, err = self.run_wizard(ws, "--client-id", "AB-1", "--already-set-up-ok",
                                       "--log", self.shown_path(wanted))
        self.assertEqual(code, 0, err)
        self.assertIn("already been completed on this workstation for client id Q70815", err)
        self.assertFalse(os.path.exists(ws.log_path))
        with open(wanted, "rb") as f:
            self.assertIn(b"Found ", f.read())
        self.assertTrue(err.endswith("qlstep1: exit code 0\nqlstep1: run log: %s\n"
                                     % self.shown_path(wanted)), err)
        self.assertEqual(updates.installations(), [])

    def hold_open(self, ws, path):
        """Keeps the file open in another program for the rest of the test (Windows only)."""
        raise NotImplementedError

    def snapshot(self, ws):
        """Every file of the product folder and kovftp.ini, with its bytes."""
        files = {}
        for folder, _, names in os.walk(ws.product):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    files[os.path.relpath(path, ws.product)] = f.read()
        with open(ws.kovftp_ini, "rb") as f:
            files["<kovftp.ini>"] = f.read()
        return files

    def test_every_blocker_is_told_before_anything_changes(self):
        def unchangeable(name):
            def prepare(ws, updates):
                path = os.path.join(ws.product, name)
                if subprocess.run(["chattr", "+i", path], stderr=subprocess.DEVNULL).returncode:
                    self.skipTest("a file cannot be made immutable here (root on ext4 only)")
                self.addCleanup(subprocess.run, ["chattr", "-i", path])
            return prepare

        def small_disk(ws, updates):
            # The product folder on a disk of 2 MB: too small for the downloads and a margin.
            saved = {}
            for name in os.listdir(ws.product):
                with open(os.path.join(ws.product, name), "rb") as f:
                    saved[name] = f.read()
            # Root's alone, as the product folder was: a tmpfs is open to all by default.
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs",
                               ws.product], stderr=subprocess.DEVNULL).returncode:
                self.skipTest("no tmpfs can be mounted here (root only)")
            self.addCleanup(subprocess.run, ["umount", "-l", ws.product])
            for name, data in saved.items():
                with open(os.path.join(ws.product, name), "wb") as f:
                    f.write(data)

        def wrong_password(ws, updates):
            ws.write_settings(service={"UpdateServerUrl": updates.url, "FtpPassword": "not-it"})

        def expired_manifest(ws, updates):
            ftp = os.path.join(ws.root, "ftp", "VAZ22", "STEP1")
            key = subprocess.run(
                [sys.executable, os.path.join(TOOLS, "manifest_tool.py"), "sign", "--dir", ftp,
                 "--expires", "2020-01-31T00:00:00Z"],
                check=True, stdout=subprocess.PIPE).stdout.decode().strip()
            ws.write_settings(service={"UpdateServerUrl": updates.url, "FtpPassword": PASSWORD,
                                       "ManifestKey": key})

        def together(*steps):
            def prepare(ws, updates):
                for step in steps:
                    step(ws, updates)
            return prepare

        def in_use(ws, updates):
            self.hold_open(ws, os.path.join(ws.product, "QLW20.EXE"))

        cannot_replace = "QLW20.EXE in %s cannot be replaced: "
        missing = "QLCOPY32.EXE cannot be had from 127.0.0.1:"
        expired = "The update cannot be verified: QLSTEP1.MANIFEST expired at 2020-01-31"
        # (name, prepare, FTP files, the start of each problem on stderr, where: "posix",
        # "windows" or both)
        cases = [
            ("a product file that cannot be replaced", unchangeable("QLW20.EXE"), None,
             [cannot_replace], "posix"),
            # On POSIX nothing keeps an open file from being replaced.
            ("a product file another program holds open", in_use, None,
             [cannot_replace + "it is in use by "], "windows"),
            ("a disk too small", small_disk, None, ["The disk of "], "posix"),
            ("a wrong FTP password", wrong_password, None,
             ["The update service's FTP server 127.0.0.1:"], "both"),
            ("a file missing on the FTP server", None, {"QLCOPY32.EXE": None}, [missing], "both"),
            ("an expired manifest", expired_manifest, None, [expired], "both"),
            ("several at once", together(unchangeable("QLW20.EXE"), expired_manifest),
             {"QLCOPY32.EXE": None}, [cannot_replace, missing, expired], "posix"),
            ("several at once, one in use", together(in_use, wrong_password), None,
             [cannot_replace + "it is in use by ", "The update service's FTP server 127.0.0.1:"],
             "windows"),
        ]
        for name, prepare, files, problems, where in cases:
            if where != "both" and where != ("posix" if self.POSIX else "windows"):
                continue
            with self.subTest(name):
                ws, updates = self.workstation("blocked-" + name.replace(" ", "-"),
                                               ftp_files=files)
                if prepare:
                    prepare(ws, updates)
                before = self.snapshot(ws)
                code, out, err = self.run_wizard(ws, "--client-id", "AB-1")
                self.assertEqual(code, 14, err)
                told = [line[6:] for line in err.split("\n") if line.startswith("    - ")]
                self.assertEqual(len(told), len(problems), err)
                for line, start in zip(told, problems):
                    if "%s" in start:
                        start = start % self.posted_folder(ws)
                    self.assertTrue(line.startswith(start), line)
                self.assert_ending(err, ws, 14)
                self.assertEqual(self.snapshot(ws), before)
                self.assertEqual(updates.installations(), [])
                with open(os.path.join(ws.root, "ftpserver.log")) as f:
                    served = f.read()
                for file in DOWNLOAD_LIST:
                    self.assertNotIn("RETR /VAZ22/STEP1/%s " % file, served)
                self.assertNotIn("not-it", err)

    def test_each_refusal_ends_with_its_own_code_and_changes_nothing(self):
        def already_set_up(ws, updates):
            with open(os.path.join(ws.product, "QLGLOBAL.INI"), "ab") as f:
                f.write(b"CN=Q70815\r\n")

        def service_closed(ws, updates):
            updates.set_available(False)

        def required_file_missing(ws, updates):
            ws.write_required_list(["%%QUILLONAPPPATH%%;QLMISSING.DLL"])

        def server_unreachable(ws, updates):
            url = "http://127.0.0.1:%d" % closed_port(self)
            ws.write_settings(service={"UpdateServerUrl": url,
                                       "FtpPassword": PASSWORD})

        def a_download_is_blocked(ws, updates):
            # The checks before the run pass; a download cannot take its name.
            ws.block_a_download()

        def hostile_server(reply):
            def prepare(ws, updates):
                server = HostileHttp(os.path.join(ws.root, "hostile"), extra=["--reply", reply])
                self.addCleanup(server.stop)
                ws.write_settings(service={"UpdateServerUrl": server.url,
                                           "FtpPassword": PASSWORD})
            return prepare

        def another_copy_running(ws, updates):
            # The lock a running copy holds, taken the way the wizard takes it.
            import fcntl
            lock = open(os.path.join(ws.program, "QLSTEP1.LCK"), "a+")
            self.addCleanup(lock.close)
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

        # (name, prepare, client id, expected name, FTP files, exit code, text on stderr)
        cases = [
            ("invalid id", None, "NOPE-9", None, None, 5, "Invalid client id entered."),
            ("name not the expected one", None, "AB-1", "Acme Dentistry", None, 6,
             "not the expected \"Acme Dentistry\""),
            ("already set up", already_set_up, "AB-1", None, None, 3, "for client id Q70815"),
            ("service closed", service_closed, "AB-1", None, None, 4, "not available"),
            ("required file missing", required_file_missing, "AB-1", None, None, 7,
             "required files are missing"),
            ("server unreachable", server_unreachable, "AB-1", None, None, 9,
             "Unable to connect to the"),
            ("a file missing on the FTP server", None, "AB-1", None, {"QLCOPY32.EXE": None}, 14,
             "QLCOPY32.EXE cannot be had from 127.0.0.1:"),
            ("the setup run fails", a_download_is_blocked, "AB-1", None, None, 10,
             "Problems were encountered during the update."),
            ("another copy running", another_copy_running, "AB-1", None, None, 8,
             "is already running on this workstation"),
            ("server reports a problem",
             hostile_server("<ERROR>TRUE</ERROR><REASON>Account on hold</REASON>"), "AB-1", None,
             None, 11, "The following problem was detected:\n    Account on hold"),
            ("reply names no account", hostile_server("Service temporarily busy"), "AB-1",
             None, None, 11, "reply names no account"),
            ("reply cannot be used",
             hostile_server("<NAME>Acme Dental</NAME><COUNTER>1\x07</COUNTER>"), "AB-1", None,
             None, 11, "its installation counter holds control characters"),
        ]
        for name, prepare, client_id, expect, files, code, text in cases:
            if prepare is another_copy_running and not self.POSIX:
                continue  # the lock is a POSIX one
            with self.subTest(name):
                ws, updates = self.workstation(name.replace(" ", "-"), ftp_files=files)
                if prepare:
                    prepare(ws, updates)
                args = ["--client-id", client_id] + (["--expect-name", expect] if expect else [])
                got, out, err = self.run_wizard(ws, *args)
                self.assertEqual(got, code, err)
                self.assertEqual(out, "")
                self.assertIn(text, err)
                self.assert_ending(err, ws, code)
                # A terminal has no buttons: nothing asks for a click or another try.
                for asks in ("click", "Click", "Please try again.", "Do you wish to retry"):
                    self.assertNotIn(asks, err)
                self.assertEqual(self.product_file(ws, "QLW20.EXE"), b"old QLW20.EXE\n")
                self.assertEqual(updates.installations(), [])
                self.assert_account_removed(ws)
                if code == 9:
                    # Each answer of the policy, said as what was decided, and why.
                    for n in (1, 2, 3):
                        self.assertIn("the update server did not answer: trying again in 3 s, "
                                      "%d of 3\n" % n, err)
                    self.assertIn("the update server did not answer: giving up after 3 "
                                  "retries\n", err)
                    self.assertIn("\n    Cause: http://127.0.0.1:", err)
                if code == 10:
                    # The product's words, then the reason the download did not take its name.
                    self.assertIn("Problems were encountered during the update.\n    Cause: ", err)

    def test_a_termination_signal_ends_the_run_with_its_code(self):
        if not self.POSIX:
            self.skipTest("POSIX signals")
        def during_the_lookup(ws):
            held = HostileHttp(os.path.join(ws.root, "held"), hold=True)
            self.addCleanup(held.stop)
            ws.write_settings(service={"UpdateServerUrl": held.url, "FtpPassword": PASSWORD})
            started = self.start_wizard(ws, "--client-id", "AB-1")
            held.wait_arrived()
            started[0].send_signal(signal.SIGTERM)
            held.release()
            return started

        def during_the_download(ws):
            started = self.start_wizard(ws, "--client-id", "AB-1")
            pattern = os.path.join(ws.product, "UPDATE", "SERVICE", "*", "*.part")
            wait_until(lambda: glob.glob(pattern), "the download never started")
            started[0].send_signal(signal.SIGTERM)
            return started

        # A server slow enough that the download is surely under way when the signal comes.
        slow = ({name: b"x" * (4 << 20) for name in DOWNLOAD_LIST}, ["--rate", "65536"])
        # (name, how the signal comes, FTP server, exit code, text on stderr)
        cases = [
            ("during the lookup", during_the_lookup, (None, ()), 13, "qlstep1: stopped\n"),
            ("during the download", during_the_download, slow, 10,
             "Problems occurred during step 1"),
        ]
        for name, signal_it, (files, extra), code, text in cases:
            with self.subTest(name):
                ws, updates = self.workstation(name.replace(" ", "-"), ftp_files=files,
                                               ftp_extra=extra)
                got, _, err = self.wait_wizard(signal_it(ws))
                self.assertEqual(got, code, err)
                self.assertIn(text, err)
                self.assertEqual(self.product_file(ws, "QLW20.EXE"), b"old QLW20.EXE\n")
                self.assertEqual(updates.installations(), [])
                self.assert_account_removed(ws)

    def test_an_interrupted_run_is_settled_at_the_next_start(self):
        if not self.POSIX:
            self.skipTest("the fault preload is a POSIX one")
        if not ARGS.fault_preload:
            self.skipTest("needs --fault-preload")

        def fault_env(ws, action, at=0):
            return {"LD_PRELOAD": ARGS.fault_preload, "QL_FAULT_PROGRAM": "qlstep1",
                    "QL_FAULT_DO": action, "QL_FAULT_AT": str(at),
                    "QL_FAULT_PATHS": ws.product + ":" + ws.program,
                    "QL_FAULT_RECORD": os.path.join(ws.root, "fault-record")}

        # The calls a whole run makes, counted once: each workstation makes the same ones.
        ws, _ = self.workstation("count")
        code, _, err = self.run_wizard(ws, "--client-id", "AB-1", env=fault_env(ws, "count"))
        self.assertEqual(code, 0, err)
        with open(os.path.join(ws.root, "fault-record"), errors="replace") as f:
            calls = [line.split(" ", 3)[1:] for line in f]

        def position(call, path_end, data=""):
            for n, (c, path, *rest) in enumerate(calls, 1):
                if c == call and path.endswith(path_end) and rest[0].startswith(data):
                    return n
            self.fail("no %s of %s in %s" % (call, path_end, calls))

        replaced_4th = position("rename", "/QLCOPY32.EXE")
        committed = position("write", "/QLSTEP1.JNL", "commit")

        def lose_a_backup(ws):
            for backup in glob.glob(os.path.join(ws.product, "UPDATE", "SERVICE", "*", "BACKUP",
                                                 "QLADMIN32.EXE")):
                os.unlink(backup)

        def pin_the_new_sizes(ws):
            # QLSTEP1.CFG pins QLW20.EXE at its size, which the complete run changed.
            ws.write_default_required_list()

        # (name, killed just after call, then, exit code of the next start, text, QLW20.EXE
        #  after it, installations recorded)
        new_qlw20 = b"new QLW20.EXE\n" * 64
        cases = [
            ("killed amid the replacements", replaced_4th, None, 0,
             "Its changes have been taken back", new_qlw20, 1),
            ("killed once the run was complete", committed, pin_the_new_sizes, 3,
             "its clean-up has now been finished", new_qlw20, 0),
            ("killed, and a backup lost", replaced_4th, lose_a_backup, 12,
             "could not all be taken back", b"old QLW20.EXE\n", 0),
        ]
        for name, at, then, code, text, qlw20, installed in cases:
            with self.subTest(name):
                ws, updates = self.workstation(name.replace(" ", "-").replace(",", ""))
                got, _, err = self.run_wizard(ws, "--client-id", "AB-1",
                                              env=fault_env(ws, "kill-after", at))
                self.assertEqual(got, -signal.SIGKILL, err)
                self.assertTrue(os.path.exists(os.path.join(ws.program, "QLSTEP1.JNL")))
                self.assertNotEqual(self.product_file(ws, "QLADMIN32.EXE"), b"old QLADMIN32.EXE\n")
                if then:
                    then(ws)
                got, _, err = self.run_wizard(ws, "--client-id", "AB-1")
                self.assertEqual(got, code, err)
                self.assertIn("The last setup run on this workstation did not end", err)
                self.assertIn(text, err)
                self.assert_ending(err, ws, code)
                self.assertEqual(self.product_file(ws, "QLW20.EXE"), qlw20)
                self.assertEqual(len(updates.installations()), installed)
                self.assert_account_removed(ws)
                # The journal goes once the run is settled, and stays while it cannot be.
                self.assertEqual(os.path.exists(os.path.join(ws.program, "QLSTEP1.JNL")),
                                 code == 12)


class CommandLineTest(unittest.TestCase):
    """--help, --version and bad arguments of the three programs."""

    def run_program(self, *args):
        p = subprocess.run(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30, check=False,
                           env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_help_version_and_bad_arguments(self):
        version = re.compile(r"^(\S+) \d+\.\d+\.\d+\n$")
        programs = {"qlstep1": ARGS.qlstep1, "kovftp": ARGS.kovftp,
                    "qlupdate-server": ARGS.server}
        for name, path in programs.items():
            with self.subTest(name, what="--help"):
                code, out, err = self.run_program(path, "--help")
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith("Usage:\n"), out)
                self.assertIn(name, out)
            with self.subTest(name, what="--version"):
                code, out, err = self.run_program(path, "--version")
                self.assertEqual((code, err), (0, ""))
                self.assertRegex(out, version)
                self.assertEqual(out.split()[0], name)
        bad = [
            ("qlstep1", ["--frobnicate"]),
            ("qlstep1", ["--unattended"]),
            ("qlstep1", ["--client-id", "AB-1"]),
            ("qlstep1", ["--unattended", "--client-id"]),
            ("qlstep1", ["--unattended", "--client-id", "X" * 33]),
            ("qlstep1", ["--unattended", "--client-id", "   "]),
            ("qlstep1", ["--help", "--version"]),
            ("qlstep1", ["--already-set-up-ok"]),
            ("qlstep1", ["--log"]),
            ("qlstep1", ["--log", "a.log", "--log", "b.log"]),
            ("qlstep1", ["--make-program-folder", "x", "--unattended"]),
            # Which of two values was meant cannot be told: a repeated option is refused.
            ("qlstep1", ["--unattended", "--client-id", "A", "--client-id", "B"]),
            ("qlstep1", ["--unattended", "--unattended", "--client-id", "A"]),
            ("qlstep1", ["--unattended", "--client-id", "A", "--already-set-up-ok",
                         "--already-set-up-ok"]),
            ("kovftp", ["--frobnicate"]),
            ("kovftp", ["SECTION;SCRIPT;FETCH"]),
            ("qlupdate-server", ["--frobnicate"]),
            ("qlupdate-server", ["serve", "--no-such-option", "1"]),
            ("qlupdate-server", ["add-account", "--db", "x.db", "--id", "A", "--name", "x",
                                 "--id", "B"]),
            ("qlupdate-server", ["serve", "--db", "x.db", "--port", "1", "--port", "2"]),
        ]
        for name, args in bad:
            with self.subTest(name, args=args):
                code, out, err = self.run_program(programs[name], *args)
                self.assertEqual((code, out), (2, ""), err)
                self.assertIn("Usage:\n", err)

    def test_without_a_display_the_window_says_how_to_run_without_one(self):
        code, out, err = self.run_program(ARGS.qlstep1)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("there is no display", err)
        self.assertIn("qlstep1 --unattended --client-id ID", err)
        self.assertNotIn("Can't open display", err)

    def test_a_program_folder_is_made_for_its_owner_and_never_over_another(self):
        folder = tempfile.mkdtemp(prefix="qlfolder.")
        self.addCleanup(shutil.rmtree, folder, True)
        made = os.path.join(folder, "setup")
        code, out, err = self.run_program(ARGS.qlstep1, "--make-program-folder", made)
        self.assertEqual(code, 0, err)
        self.assertIn("made the program folder " + made, out)
        modes = {name: stat.S_IMODE(os.stat(os.path.join(made, name)).st_mode)
                 for name in os.listdir(made)}
        self.assertEqual(modes, {"qlstep1": 0o700, "kovftp": 0o700, "QLSTEP1.INI": 0o600,
                                 "QLSTEP1.CFG": 0o600, "kovftp.ini": 0o600})
        self.assertEqual(stat.S_IMODE(os.stat(made).st_mode), 0o700)
        with open(os.path.join(made, "QLSTEP1.INI"), "ab") as f:
            f.write(b"; edited\r\n")
        # A second time it would replace what the administrator edited: it is refused whole.
        code, out, err = self.run_program(ARGS.qlstep1, "--make-program-folder", made)
        self.assertEqual((code, out), (1, ""))
        self.assertIn("is not empty", err)
        with open(os.path.join(made, "QLSTEP1.INI"), "rb") as f:
            self.assertTrue(f.read().endswith(b"; edited\r\n"))
        # The copy is a whole program.
        code, _, err = self.run_program(os.path.join(made, "qlstep1"), "--version")
        self.assertEqual(code, 0, err)

    def test_kovftp_still_takes_its_one_argument(self):
        # A script that cannot be read is a fault of the call beside a good argument form:
        # the argument itself is understood (no usage), and the settings are read first.
        folder = tempfile.mkdtemp(prefix="qlkovftp.")
        self.addCleanup(shutil.rmtree, folder, True)
        kovftp = os.path.join(folder, "kovftp")
        shutil.copy2(ARGS.kovftp, kovftp)
        with open(os.path.join(folder, "kovftp.ini"), "w") as f:
            f.write("[S]\r\nFTPServer=127.0.0.1\r\nFTPPortNo=%d\r\n" % closed_port(self))
        for arg in ("S;%s/none.txt;GET" % folder, "S;%s/none.txt;GET;%s/d.txt" % (folder, folder)):
            with self.subTest(arg):
                code, out, err = self.run_program(kovftp, arg)
                self.assertEqual(code, 2, err)
                self.assertIn("cannot read the script file", err)
                self.assertNotIn("Usage:", err)


def main():
    global ARGS
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server"], ["fault-preload"])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
