"""The wizard from Submit to the end, as both end-to-end suites drive it: the POSIX window
under Xvfb (test_wizard.py) and qlstep1.exe under Wine (test_wizard_wine.py).

A suite's test case mixes WholeWizardTests in and provides:
    self.dir, self.ws, self.x      its scratch folder, workstation and X session
    self.artifacts                 where screenshots worth keeping go
    self.server, self.kovftp       the reference update server and the FTP helper to install
    start(), wait_exit()           the wizard's process
    main_window()                  the wizard's window, once shown
    message_box(wid, title)        the message box of that title, once shown
    wait_status(wid, text)         waits until the status box holds exactly text
    type_client_id(wid, text)      types into the client ID box
    READS_TEXTS                    whether the suite can read labels and message boxes from
                                   the toolkit; then:
    control_text(wid, name)        the text of one control of the main window
    FOLDER_WARNING                 what the message label says from Start on ("": nothing)
    assert_texts_fit(wid)          every control of the main window shows its whole text
    message_text(title)            the text of the message box with that title
    log_viewer_opened(timeout)     whether the run log was opened for the person to read
    posted_folder()                the product folder as the wizard reports it to the server
"""

import functools
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from services import FtpService, HostileHttp, UpdateService  # noqa: E402
from wizard_ui import CONFIRM_TEXT  # noqa: E402

PASSWORD = "e2e-ftp-Pw-4471"
CAPTION = "Quillon Update Services - Initial Setup Step"


def keep_screenshot_on_failure(test):
    """Keeps a screenshot and the run log of a test that fails, named after the test."""
    @functools.wraps(test)
    def wrapper(self):
        try:
            test(self)
        except BaseException:
            name = self.id().split(".")[-1]
            os.makedirs(self.artifacts, exist_ok=True)
            self.x.screenshot(os.path.join(self.artifacts, name + ".png"))
            with open(os.path.join(self.artifacts, name + ".log"), "w") as f:
                f.write(self.ws.read_log())
            raise
    return wrapper


class WholeWizardTests:
    """Submit, Ok and Start against the reference server and a real FTP server."""

    FOLDER_WARNING = ""

    def setUp(self):
        super().setUp()
        self.updates = UpdateService(self.server, os.path.join(self.dir, "server"))
        self.addCleanup(self.updates.stop)
        self.updates.add_account("AB-1", "Acme Dental", "1 Main St", "Portland", "OR", "97201",
                                 "503-555-0100")
        self.updates.start()
        self.ftp = FtpService(os.path.join(self.dir, "ftp"), PASSWORD)
        self.addCleanup(self.ftp.stop)
        self.ws.prepare_update(self.kovftp, self.ftp.port, self.updates.url, PASSWORD)

    def submit_and_confirm(self, wid, shot=None):
        self.type_client_id(wid, "ab-1")
        self.x.key(wid, "alt+s")
        self.wait_status(wid, CONFIRM_TEXT)
        if self.READS_TEXTS:
            self.assertEqual(self.control_text(wid, "lblCustomer"), "Acme Dental")
            self.assert_texts_fit(wid)
        if shot:
            self.x.screenshot(os.path.join(self.artifacts, shot))

    def run_to_the_end(self, title):
        """Submit, Ok and Start; the message box the run ends with."""
        self.start()
        wid = self.main_window()
        self.submit_and_confirm(wid, "2-account.png")
        self.x.key(wid, "alt+o")
        self.x.key(wid, "alt+s")
        return wid, self.message_box(wid, title, timeout=180)

    def assert_account_removed(self):
        with open(self.ws.kovftp_ini) as f:
            text = f.read()
        self.assertNotIn("FTPPassword", text)
        self.assertNotIn(PASSWORD, text)

    def assert_product_untouched(self):
        with open(os.path.join(self.ws.product, "QLW20.EXE"), "rb") as f:
            self.assertEqual(f.read(), b"old QLW20.EXE\n")

    @keep_screenshot_on_failure
    def test_submit_ok_start_installs_and_reports_the_installation(self):
        wid, box = self.run_to_the_end(CAPTION)
        self.x.screenshot(os.path.join(self.artifacts, "5-finished.png"))
        if self.READS_TEXTS:
            self.assertEqual(self.control_text(wid, "txtStatus"), "Step 1 successful")
            self.assertEqual(self.control_text(wid, "lblMessage"), self.FOLDER_WARNING)
            self.assert_texts_fit(wid)
            self.assertIn("has been completed", self.message_text(CAPTION))
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)

        for name in ("QLADMIN32.EXE", "QLW20.EXE"):
            with open(os.path.join(self.ws.product, name), "rb") as f:
                self.assertEqual(f.read(), ("new %s\n" % name).encode() * 64)
        with open(os.path.join(self.ws.product, "QLGLOBAL.INI"), "rb") as f:
            self.assertIn("CN=AB-1\r\nUQ=1\r\n", f.read().decode())
        recorded = self.updates.installations()
        self.assertEqual(len(recorded), 1, recorded)
        self.assertEqual(recorded[0][1:5], ("AB-1", "VAZ22", "1", self.posted_folder()))
        self.assertFalse(self.log_viewer_opened(timeout=0))
        self.assert_account_removed()

    @keep_screenshot_on_failure
    def test_input_that_comes_while_the_lookup_is_busy_is_dropped(self):
        held = HostileHttp(os.path.join(self.dir, "held"), hold=True)
        self.addCleanup(held.stop)
        self.ws.write_settings(service={"UpdateServerUrl": held.url, "FtpPassword": PASSWORD})
        self.start()
        wid = self.main_window()
        self.type_client_id(wid, "ab-1")
        self.x.key(wid, "alt+s")
        held.wait_arrived()
        # The wizard waits for the server: a second press of the button, as a double click
        # gives, and an Ok, neither of which the person could have meant for an account
        # not yet shown.
        self.x.key(wid, "alt+s", "alt+o")
        held.release()
        # Taken, either would have moved the wizard on and emptied the status box.
        self.wait_status(wid, CONFIRM_TEXT)
        if self.READS_TEXTS:
            self.assertEqual(self.control_text(wid, "cmdSubmit"), "&Ok")
        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)
        self.assert_product_untouched()

    @keep_screenshot_on_failure
    def test_a_blocked_start_says_why_changes_nothing_and_waits_at_start(self):
        # The FTP server is gone: the checks before the run find it, and nothing is posted.
        self.ftp.stop()
        with open(self.ws.kovftp_ini, "rb") as f:
            settings_before = f.read()
        wid, box = self.run_to_the_end("Setup cannot start")
        if self.READS_TEXTS:
            text = self.message_text("Setup cannot start")
            self.assertIn("The setup cannot start. Nothing has been changed.", text)
            self.assertIn("The update service's FTP server 127.0.0.1:%d cannot be used"
                          % self.ftp.port, text)
        self.x.key(box, "Return")
        if self.READS_TEXTS:
            self.wait_status(wid, "The setup cannot start: 1 problem to deal with first")
            self.assertEqual(self.control_text(wid, "cmdSubmit"), "&Start")
        with open(self.ws.kovftp_ini, "rb") as f:
            self.assertEqual(f.read(), settings_before)
        self.assertFalse(os.path.exists(os.path.join(self.ws.product, "UPDATE")))
        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.updates.installations(), [])
        self.assert_product_untouched()

    @keep_screenshot_on_failure
    def test_a_failing_run_reports_removes_the_account_and_opens_the_log(self):
        # A folder where a download goes: the checks pass, the run fails.
        self.ws.block_a_download()
        _, box = self.run_to_the_end("ERRORS discovered during update")
        self.x.screenshot(os.path.join(self.artifacts, "failed-run.png"))
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)
        self.assertTrue(self.log_viewer_opened(timeout=20))
        lines = self.ws.log_lines()
        self.assertEqual(lines.count("Remove FTP settings from KOVFTP.INI"), 2)
        self.assert_account_removed()
        self.assertEqual(self.updates.installations(), [])
        self.assert_product_untouched()

    @keep_screenshot_on_failure
    def test_a_recorded_client_number_stops_before_any_request(self):
        with open(os.path.join(self.ws.product, "QLGLOBAL.INI"), "ab") as f:
            f.write(b"CN=Q70815\r\n")
        # A stopped server: any request would end in the retry question instead.
        self.updates.stop()
        self.start()
        wid = self.main_window()
        self.type_client_id(wid, "ab-1")
        self.x.key(wid, "alt+s")
        box = self.message_box(wid, CAPTION)
        if self.READS_TEXTS:
            self.assertIn("has already been completed on this workstation for client id Q70815.",
                          self.message_text(CAPTION))
        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)

    @keep_screenshot_on_failure
    def test_esc_at_the_ok_and_start_states_closes_the_program(self):
        for presses in (["Escape"], ["alt+o", "Escape"]):
            with self.subTest(presses=presses):
                self.start()
                wid = self.main_window()
                self.submit_and_confirm(wid)
                for key in presses:
                    self.x.key(wid, key)
                self.assertEqual(self.wait_exit(), 0)
                self.assertEqual(self.ws.log_lines()[-1], "Remove FTP settings from KOVFTP.INI")
                self.assert_account_removed()
                self.assertEqual(self.updates.installations(), [])
                self.assert_product_untouched()
