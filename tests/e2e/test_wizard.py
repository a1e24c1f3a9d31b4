"""End-to-end tests of the real wizard window under Xvfb, driven with xdotool.

    python3 test_wizard.py --qlstep1 build/qlstep1 --artifacts build/e2e-artifacts

A screenshot of the screen is kept in the artifacts folder for every test that fails.
"""

import glob
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from services import DOWNLOAD_LIST, FtpService  # noqa: E402
from test_args import parse_paths  # noqa: E402
from whole_wizard import PASSWORD, WholeWizardTests, keep_screenshot_on_failure  # noqa: E402
from wizard_ui import MAIN_TITLE, MSGBOX_CLASS, TWIPS, wait_status  # noqa: E402
from workstation import Workstation  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None


class WizardCase(unittest.TestCase):
    """A sandboxed workstation, an X server and the wizard started on them."""

    def setUp(self):
        self.artifacts = ARGS.artifacts
        self.server = ARGS.server
        self.kovftp = ARGS.kovftp
        self.dir = tempfile.mkdtemp(prefix="qle2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ws = Workstation(self.dir, ARGS.qlstep1)
        self.viewer_record = os.path.join(self.dir, "viewer-args")
        self.ws.install_viewer_stub(self.viewer_record)
        self.x = XSession()
        self.addCleanup(self.x.close)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def start(self):
        # A wizard a failed subtest left behind would make this one a second copy.
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The wizard and the FTP helper it starts say nothing worth a pipe; keep it in a file.
        with open(os.path.join(self.dir, "qlstep1.out"), "ab") as out:
            self.proc = subprocess.Popen([self.ws.qlstep1], cwd=self.ws.program,
                                         env=self.ws.env(self.x.display),
                                         stdout=out, stderr=subprocess.STDOUT)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("qlstep1 did not end")

    def viewer_args(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.viewer_record):
                with open(self.viewer_record) as f:
                    text = f.read()
                if text:
                    return text.splitlines()
            time.sleep(0.1)
        return []


class StartUpTest(WizardCase):
    @keep_screenshot_on_failure
    def test_good_workstation_shows_the_window_takes_capitals_and_ends_on_esc(self):
        self.ws.write_settings(inet={"AccessType": "IcNamedProxy", "ProxyHTTP": "proxy.lan:3128"})
        self.start()
        wid = self.x.wait_window(name=MAIN_TITLE)
        self.assertEqual(self.x.find_windows(wm_class=MSGBOX_CLASS), [])

        x, y, w, h = self.x.geometry(wid)
        self.assertEqual((w, h), (6825 // TWIPS, 4800 // TWIPS))
        self.assertLessEqual(abs(x - (self.x.width - w) // 2), 1)
        self.assertLessEqual(abs(y - (self.x.height - h) // 2), 1)

        # What the labels show is the form's logic, tested with the scripted window; here the
        # window's own text box is read back through the clipboard.
        self.x.type(wid, "ab-1")
        self.x.key(wid, "ctrl+a", "ctrl+c")
        self.assertEqual(self.x.clipboard(), "AB-1")

        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)

        lines = self.ws.log_lines()
        self.assertEqual(lines[0], "Found %s/QLSTEP1.INI for INet values" % self.ws.program)
        self.assertEqual(lines[1], "Using AccessType=IcNamedProxy for all INet communication")
        self.assertEqual(lines[2], "and ProxyHTTP=proxy.lan:3128 for the named proxy")
        self.assertIn("** Created file: %s/kovftp.ini" % self.ws.program, lines)
        self.assertTrue(lines[-2].startswith("----- Finish file check routine at "), lines)
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")

        with open(self.ws.kovftp_ini, "rb") as f:
            ini = f.read().decode()
        self.assertEqual(stat.S_IMODE(os.stat(self.ws.kovftp_ini).st_mode), 0o600)
        keys = re.findall(r"^(\w+)=", ini, re.M)
        self.assertEqual(keys, ["FTPServer", "FTPPassive", "FTPBinary", "FTPProxy", "FTPPortNo"])
        self.assertNotIn("demo-password", ini)
        self.assertEqual(self.viewer_args(timeout=0), [])

    @keep_screenshot_on_failure
    def test_a_termination_signal_closes_the_window_like_cancel(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.start()
                self.x.wait_window(name=MAIN_TITLE)
                # As a run would leave it: the account in the FTP helper's settings.
                with open(self.ws.kovftp_ini, "wb") as f:
                    f.write(b"[QL_Update_Service_Step1]\r\nFTPServer=127.0.0.1\r\n"
                            b"FTPUser=updateservice\r\nFTPPassword=left-over\r\n")
                self.proc.send_signal(sig)
                self.assertEqual(self.wait_exit(), 0)
                self.assertEqual(self.ws.log_lines()[-1], "Remove FTP settings from KOVFTP.INI")
                with open(self.ws.kovftp_ini) as f:
                    self.assertNotIn("left-over", f.read())

    @keep_screenshot_on_failure
    def test_a_second_copy_says_so_and_ends_before_touching_anything(self):
        self.start()
        first_proc = self.proc
        self.addCleanup(lambda: first_proc.poll() is None and (first_proc.kill(), first_proc.wait()))
        wid = self.x.wait_window(name=MAIN_TITLE)
        with open(self.ws.log_path, "rb") as f:
            log = f.read()
        with open(self.ws.kovftp_ini, "rb") as f:
            ini = f.read()

        self.proc = None  # the second copy, with the first left running
        self.start()
        box = self.x.wait_window(wm_class=MSGBOX_CLASS)
        self.assertEqual(self.x.title(box), "Quillon Update Services - Initial Setup Step")
        # The box carries the window's caption; no second wizard window is there beside it.
        boxes = self.x.find_windows(wm_class=MSGBOX_CLASS)
        self.assertEqual([w for w in self.x.find_windows(name=MAIN_TITLE) if w not in boxes],
                         [wid])
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)
        with open(self.ws.log_path, "rb") as f:
            self.assertEqual(f.read(), log)
        with open(self.ws.kovftp_ini, "rb") as f:
            self.assertEqual(f.read(), ini)

        # The first is still there, and closes as usual.
        self.proc = first_proc
        self.assertIsNone(self.proc.poll())
        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)

    @keep_screenshot_on_failure
    def test_missing_required_file_stops_before_the_window_and_opens_the_log(self):
        self.ws.write_required_list(["%WINDIR%;quillon.ini;0", "%QUILLONAPPPATH%;QLMISSING.DLL"])
        self.start()
        box = self.x.wait_window(wm_class=MSGBOX_CLASS)
        self.assertEqual(self.x.title(box), "ERRORS discovered")
        self.assertEqual(self.x.find_windows(name=MAIN_TITLE), [])
        self.x.screenshot(os.path.join(self.dir, "errors.png"))

        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.x.find_windows(name=MAIN_TITLE), [])
        self.assertEqual(self.viewer_args(), [self.ws.log_path])

        lines = self.ws.log_lines()
        self.assertIn("** ERROR ** file not found: %sQLMISSING.DLL" % self.ws.product, lines)
        self.assertEqual(lines[-4], " ")
        self.assertTrue(lines[-3].startswith("-- ** ERRORS discovered during file check routine at "),
                        lines)
        self.assertTrue(lines[-3].endswith(" for %s/QLSTEP1.CFG" % self.ws.program), lines)
        self.assertEqual(lines[-2], " ")
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")


class WholeWizardTest(WholeWizardTests, WizardCase):
    """The wizard from Submit to the end, against the reference server and an FTP server.
    FLTK draws its labels and message texts itself: what they say is tested with the
    scripted window, and here only what the toolkit hands out (text boxes, titles)."""

    READS_TEXTS = False

    def wait_status(self, wid, text):
        wait_status(self.x, wid, text)

    def type_client_id(self, wid, text):
        self.x.type(wid, text)

    def main_window(self):
        return self.x.wait_window(name=MAIN_TITLE)

    def message_box(self, wid, title, timeout=60):
        box = self.x.wait_window(wm_class=MSGBOX_CLASS, timeout=timeout)
        self.assertEqual(self.x.title(box), title)
        return box

    def log_viewer_opened(self, timeout):
        return self.viewer_args(timeout) == [self.ws.log_path]

    @keep_screenshot_on_failure
    def test_a_termination_signal_during_the_download_ends_the_run_as_failed(self):
        # A server slow enough that the download is surely under way when the signal comes.
        self.ftp.stop()
        self.ftp = FtpService(os.path.join(self.dir, "slow-ftp"), PASSWORD,
                              files={name: b"x" * (4 << 20) for name in DOWNLOAD_LIST},
                              extra=["--rate", "65536"])
        self.addCleanup(self.ftp.stop)
        self.ws.prepare_update(self.kovftp, self.ftp.port, self.updates.url, PASSWORD)
        self.start()
        wid = self.main_window()
        self.submit_and_confirm(wid)
        self.x.key(wid, "alt+o")
        self.x.key(wid, "alt+s")
        parts = []
        deadline = time.monotonic() + 60
        while not parts and time.monotonic() < deadline:
            parts = glob.glob(os.path.join(self.ws.product, "UPDATE", "SERVICE", "*", "*.part"))
            time.sleep(0.1)
        self.assertTrue(parts, "the download never started")

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(timeout=30), 0)
        lines = self.ws.log_lines()
        self.assertTrue(any(line.startswith(" ABORTING --- Problems detected with QLSTEP1")
                            for line in lines), lines)
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")
        self.assert_account_removed()
        # The part already fetched stays for a later run to go on from.
        self.assertTrue(os.path.exists(parts[0]))
        self.assertEqual(self.updates.installations(), [])
        self.assert_product_untouched()

    def posted_folder(self):
        return self.ws.product


def main():
    global ARGS
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server", "artifacts"])
    os.makedirs(ARGS.artifacts, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
