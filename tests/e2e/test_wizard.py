"""End-to-end tests of the real wizard window under Xvfb, driven with xdotool.

    python3 test_wizard.py --qlstep1 build/qlstep1 --artifacts build/e2e-artifacts

A screenshot of the screen is kept in the artifacts folder for every test that fails.
"""

import argparse
import functools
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

from services import FtpService, UpdateService  # noqa: E402
from wizard_ui import (CUSTOMER, MAIN_TITLE, MESSAGE, MSGBOX_CLASS, STATUS, TWIPS,  # noqa: E402
                       read, squeeze, wait_text)
from workstation import Workstation  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None


def keep_screenshot_on_failure(test):
    @functools.wraps(test)
    def wrapper(self):
        try:
            test(self)
        except BaseException:
            os.makedirs(ARGS.artifacts, exist_ok=True)
            self.x.screenshot(os.path.join(ARGS.artifacts, self.id().split(".")[-1] + ".png"))
            log = self.ws.read_log()
            with open(os.path.join(ARGS.artifacts, self.id().split(".")[-1] + ".log"), "w") as f:
                f.write(log)
            raise
    return wrapper


class WizardCase(unittest.TestCase):
    """A sandboxed workstation, an X server and the wizard started on them."""

    def setUp(self):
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

        text = read(self.x, wid, MESSAGE, self.dir)
        flat = squeeze(text)
        self.assertIn(squeeze("Updatethefollowingfolder:"), flat, text)
        self.assertIn(squeeze("AccessType=IcNamedProxy"), flat, text)
        self.assertIn(squeeze("ProxyHTTP=proxy.lan:3128"), flat, text)
        self.assertIn(squeeze("Quillon/"), flat, text)

        self.x.type(wid, "ab-1")
        self.x.key(wid, "ctrl+a", "ctrl+c")
        self.assertEqual(self.x.clipboard(), "AB-1")

        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)

        lines = self.ws.log_lines()
        self.assertEqual(lines[0], "Found %s/QLSTEP1.INI for INet values" % self.ws.program)
        self.assertEqual(lines[1], "Using AccessType=IcNamedProxy for all INet communication")
        self.assertEqual(lines[2], "and ProxyHTTP=proxy.lan:3128 for the named proxy")
        self.assertIn("** Created file: %s/KOVFTP.INI" % self.ws.program, lines)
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


PASSWORD = "e2e-ftp-Pw-4471"


class WholeWizardTest(WizardCase):
    """The wizard from Submit to the end, against the reference server and an FTP server."""

    def setUp(self):
        super().setUp()
        self.updates = UpdateService(ARGS.server, os.path.join(self.dir, "server"))
        self.addCleanup(self.updates.stop)
        self.updates.add_account("AB-1", "Acme Dental", "1 Main St", "Portland", "OR", "97201",
                                 "503-555-0100")
        self.updates.start()
        self.ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(self.ftp.stop)
        self.ws.prepare_update(ARGS.kovftp, self.ftp.port, self.updates.url, PASSWORD)

    def submit_and_confirm(self, wid):
        self.x.type(wid, "ab-1")
        self.x.key(wid, "alt+s")
        wait_text(self.x, wid, CUSTOMER, "Acme Dental", self.dir)
        wait_text(self.x, wid, STATUS, "if the above information is correct", self.dir)
        self.x.screenshot(os.path.join(ARGS.artifacts, "whole", "2-account.png"))

    @keep_screenshot_on_failure
    def test_submit_ok_start_installs_and_reports_the_installation(self):
        self.start()
        wid = self.x.wait_window(name=MAIN_TITLE)
        self.submit_and_confirm(wid)
        self.x.key(wid, "alt+o")
        self.x.key(wid, "alt+s")
        box = self.x.wait_window(wm_class=MSGBOX_CLASS, timeout=60)
        self.assertEqual(self.x.title(box), "Quillon Update Services - Initial Setup Step")
        # The message sits over the status box: move it aside to read the status.
        self.x.xdotool("windowmove", "--sync", box, "0", "0")
        self.assertIn(squeeze("Step 1 successful"), squeeze(read(self.x, wid, STATUS, self.dir)))
        shot = self.x.screenshot(os.path.join(self.dir, "done.png"))
        self.assertIn(squeeze("has been completed"), squeeze(self.x.ocr(shot)))
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)

        for name in ("QLADMIN32.EXE", "QLW20.EXE"):
            with open(os.path.join(self.ws.product, name), "rb") as f:
                self.assertEqual(f.read(), ("new %s\n" % name).encode() * 64)
        with open(os.path.join(self.ws.product, "QLGLOBAL.INI"), "rb") as f:
            glob = f.read().decode()
        self.assertIn("CN=AB-1\r\nUQ=1\r\n", glob)
        recorded = self.updates.installations()
        self.assertEqual(len(recorded), 1, recorded)
        self.assertEqual(recorded[0][1:5], ("AB-1", "VAZ22", "1", self.ws.product))
        self.assertEqual(self.viewer_args(timeout=0), [])
        with open(self.ws.kovftp_ini) as f:
            self.assertNotIn(PASSWORD, f.read())

    @keep_screenshot_on_failure
    def test_a_failing_run_reports_removes_the_account_and_opens_the_log(self):
        self.ftp.stop()
        self.start()
        wid = self.x.wait_window(name=MAIN_TITLE)
        self.submit_and_confirm(wid)
        self.x.key(wid, "alt+o")
        self.x.key(wid, "alt+s")
        box = self.x.wait_window(wm_class=MSGBOX_CLASS, timeout=60)
        self.assertEqual(self.x.title(box), "ERRORS discovered during update")
        self.x.screenshot(os.path.join(ARGS.artifacts, "whole", "failed-run.png"))
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.viewer_args(), [self.ws.log_path])
        lines = self.ws.log_lines()
        self.assertEqual(lines.count("Remove FTP settings from KOVFTP.INI"), 2)
        with open(self.ws.kovftp_ini) as f:
            self.assertNotIn("FTPPassword", f.read())
        self.assertEqual(self.updates.installations(), [])

    @keep_screenshot_on_failure
    def test_a_recorded_client_number_stops_before_any_request(self):
        with open(os.path.join(self.ws.product, "QLGLOBAL.INI"), "ab") as f:
            f.write(b"CN=Q70815\r\n")
        # A stopped server: any request would end in the retry question instead.
        self.updates.stop()
        self.start()
        wid = self.x.wait_window(name=MAIN_TITLE)
        self.x.type(wid, "ab-1")
        self.x.key(wid, "alt+s")
        box = self.x.wait_window(wm_class=MSGBOX_CLASS)
        self.assertEqual(self.x.title(box), "Quillon Update Services - Initial Setup Step")
        shot = self.x.screenshot(os.path.join(self.dir, "recorded.png"))
        seen = squeeze(self.x.ocr(shot))
        self.assertIn(squeeze("has already been completed on this workstation"), seen)
        self.assertIn("70815.", seen)
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)

    @keep_screenshot_on_failure
    def test_esc_at_the_ok_and_start_states_closes_the_program(self):
        for presses in (["Escape"], ["alt+o", "Escape"]):
            with self.subTest(presses=presses):
                self.start()
                wid = self.x.wait_window(name=MAIN_TITLE)
                self.submit_and_confirm(wid)
                for key in presses:
                    self.x.key(wid, key)
                self.assertEqual(self.wait_exit(), 0)
                self.assertEqual(self.ws.log_lines()[-1], "Remove FTP settings from KOVFTP.INI")
                with open(os.path.join(self.ws.product, "QLW20.EXE"), "rb") as f:
                    self.assertEqual(f.read(), b"old QLW20.EXE\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--qlstep1", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--kovftp", required=True)
    parser.add_argument("--server", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.qlstep1 = os.path.abspath(ARGS.qlstep1)
    ARGS.artifacts = os.path.abspath(ARGS.artifacts)
    ARGS.kovftp = os.path.abspath(ARGS.kovftp)
    ARGS.server = os.path.abspath(ARGS.server)
    os.makedirs(os.path.join(ARGS.artifacts, "whole"), exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
