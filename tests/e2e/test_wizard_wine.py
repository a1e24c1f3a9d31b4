"""End-to-end tests of the real qlstep1.exe under Wine, on an Xvfb display with openbox,
driven with xdotool. The reference update server, the FTP server and the proxy run natively
on loopback; the wizard reaches them at 127.0.0.1.

    python3 test_wizard_wine.py --qlstep1 build-win/qlstep1.exe --kovftp build-win/kovftp.exe \\
        --server build/qlupdate-server --artifacts build-win/e2e-artifacts

A screenshot and the run log of every failing test are kept in the artifacts folder, under
wine/.
"""

import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import processes  # noqa: E402
import test_unattended as unattended  # noqa: E402
from test_args import parse_paths  # noqa: E402
from whole_wizard import (CAPTION, PASSWORD, WholeWizardTests,  # noqa: E402
                          keep_screenshot_on_failure)
from wizard_ui import MAIN_TITLE, TWIPS  # noqa: E402
from workstation import CRLF, Workstation  # noqa: E402
from xsession import XSession  # noqa: E402

ARGS = None
DEVNULL = subprocess.DEVNULL
# The Wine prefix every test shares: making one takes a while, and each test starts its own
# Wine server on its own display anyway.
PREFIX = None
NOTEPAD_TITLE = "^QLSTEP1.LOG - Notepad$"
# The main window's control ids (100 + the control's place in the form's list).
CONTROL_IDS = {"txtClientID": 101, "lblCustomer": 102, "cmdSubmit": 107, "txtStatus": 109,
               "lblMessage": 111}


def unescape(text):
    """A text as window_text.exe writes it: backslash, CR, LF and tab escaped."""
    out = []
    chars = iter(text)
    for c in chars:
        if c == "\\":
            c = next(chars, "")
            c = {"r": "\r", "n": "\n", "t": "\t"}.get(c, c)
        out.append(c)
    return "".join(out)


def winpath(path):
    """A POSIX path as a program under Wine sees it, on Wine's drive Z:."""
    return "Z:" + path.replace("/", "\\")


def wine_env(display=None, **extra):
    env = dict(os.environ)
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "no_proxy", "NO_PROXY"):
        env.pop(name, None)
    env.update({
        "WINEPREFIX": PREFIX,
        "WINEDEBUG": "-all",
        # No .NET or browser engine to install, no desktop menu entries to write.
        "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    })
    if display is not None:
        env["DISPLAY"] = display
    env.update(extra)
    return env


def quiet(args, env, timeout=120):
    """Runs a Wine tool with every stream away from us: Wine's background services inherit
    them and would keep a pipe of ours open long after the tool ended."""
    return subprocess.run(args, env=env, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL,
                          timeout=timeout, check=False).returncode


def remove_server_folder(prefix):
    """Removes the folder the Wine server kept for the prefix under /tmp: it is named after
    the prefix's device and inode, inside a folder of Wine's own making."""
    try:
        st = os.stat(prefix)
    except OSError:
        return
    name = "server-%x-%x" % (st.st_dev, st.st_ino)
    for folder in glob.glob(os.path.join("/tmp", "wine-*", name)):
        shutil.rmtree(folder, True)
        try:
            os.rmdir(os.path.dirname(folder))
        except OSError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class WineDesktop(XSession):
    """Xvfb with openbox, and a Wine server of the shared prefix for this display."""

    def __init__(self):
        super().__init__()
        try:
            self.openbox = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=self.display),
                                            stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL)
            self._wait_for_window_manager()
            self.env = wine_env(self.display)
            quiet(["wineserver", "-p"], self.env)
            quiet([ARGS.wine, "wineboot"], self.env)
        except BaseException:
            self.close()
            raise

    def _wait_for_window_manager(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
            if "window id" in out:
                return
            time.sleep(0.1)
        raise RuntimeError("openbox did not start")

    def close(self):
        if getattr(self, "env", None):
            quiet(["wineserver", "-k"], self.env, timeout=30)
            quiet(["wineserver", "-w"], self.env, timeout=30)
        openbox = getattr(self, "openbox", None)
        if openbox:
            processes.stop(openbox)
        super().close()

    def geometry(self, wid):
        """(x, y, width, height) of a window's inside on the screen. xdotool adds the offset
        inside the window manager's frame twice, so ask xwininfo."""
        out = self.run("xwininfo", "-id", wid)
        values = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
        return tuple(int(values[key].strip()) for key in (
            "Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def windows_titled(self, title):
        """Every visible window with exactly that title, as the system holds it: a list of
        {control id: text}, read with WM_GETTEXT by window_text.exe."""
        # Asked again when Wine fails to run it (seen once in a while while a window of the
        # wizard comes or goes), so that the answer is about the wizard, not about Wine.
        for _ in range(3):
            with tempfile.TemporaryFile() as out:
                code = subprocess.run([ARGS.wine, ARGS.window_text, title], env=self.env,
                                      stdin=DEVNULL, stdout=out, stderr=DEVNULL, timeout=60,
                                      check=False).returncode
                out.seek(0)
                lines = out.read().decode("latin-1").splitlines()
            if code == 0:
                break
        else:
            raise AssertionError("window_text.exe failed three times (exit code %d)" % code)
        windows = []
        self.unfit = []
        for line in lines:
            fields = line.split("\t")
            if fields[0] == "window":
                windows.append({})
            elif fields[0] == "control" and windows and len(fields) == 5:
                windows[-1][int(fields[1])] = unescape(fields[3])
                if fields[4] != "1":
                    self.unfit.append(unescape(fields[3]))
        return windows

    def texts_that_do_not_fit(self, title):
        """The texts of the windows with that title that their controls cut off."""
        self.windows_titled(title)
        return self.unfit

    def main_texts(self):
        """The wizard window's controls, by id."""
        found = [w for w in self.windows_titled(MAIN_TITLE.strip("^$"))
                 if CONTROL_IDS["txtClientID"] in w]
        if len(found) != 1:
            raise AssertionError("%d wizard windows" % len(found))
        return found[0]

    def focus(self, wid):
        # With a window manager a window gets the keyboard by being activated.
        self.xdotool("windowactivate", "--sync", wid)

    def set_temp(self, folder):
        """TEMP of the programs started from now on. Wine takes it from the registry, not from
        the environment it was started in."""
        quiet([ARGS.wine, "reg", "add", "HKCU\\Environment", "/v", "TEMP", "/t", "REG_EXPAND_SZ",
               "/d", winpath(folder), "/f"], self.env)

    def other_windows(self, name, but):
        return [w for w in self.find_windows(name=name) if w != but]

    def wait_other_window(self, name, but, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.other_windows(name, but)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("no second window %r appeared" % name)


class WineWorkstation(Workstation):
    """The workstation of tools/workstation.py for the Windows program: qlstep1.exe in the
    program folder, and the product's location file in Wine's Windows folder."""

    def __init__(self, root, qlstep1):
        super().__init__(root, qlstep1)
        os.remove(self.qlstep1)
        self.qlstep1 = os.path.join(self.program, "qlstep1.exe")
        shutil.copy2(qlstep1, self.qlstep1)
        windows = os.path.join(PREFIX, "drive_c", "windows")
        with open(os.path.join(windows, "quillon.ini"), "wb") as f:
            f.write(("[Quillon For Windows]" + CRLF + "Program Directory=" + winpath(self.product)
                     + CRLF).encode("latin-1"))

    def write_default_required_list(self):
        self.write_required_list([
            "%WINDIR%;quillon.ini;0",
            "%%QUILLONAPPPATH%%;QLW20.EXE;%d" % os.path.getsize(
                os.path.join(self.product, "QLW20.EXE")),
            "%APPPATH%;qlstep1.exe",
        ])

    def prepare_update(self, kovftp, ftp_port, server_url, password):
        """As on POSIX, with kovftp.exe beside the wizard."""
        self.write_old_downloads()
        self.write_default_required_list()
        shutil.copy2(kovftp, os.path.join(self.program, "kovftp.exe"))
        with open(self.kovftp_ini, "wb") as f:
            f.write(("[QL_Update_Service_Step1]" + CRLF + "FTPServer=127.0.0.1" + CRLF
                     + "FTPPortNo=%d" % ftp_port + CRLF).encode())
        self.write_settings(service={"UpdateServerUrl": server_url, "FtpPassword": password})


class TinyProxy:
    """A real HTTP proxy (tinyproxy) on a free loopback port, logging every request."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.log_path = os.path.join(folder, "tinyproxy.log")
        self.port = free_port()
        conf = os.path.join(folder, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                    "Allow 127.0.0.1\nUser nobody\nGroup nogroup\n" % self.port)
        # Its log goes to its output, opened here before it drops its rights.
        self.out = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdin=DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not accepts(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("tinyproxy did not start; see " + self.log_path)
            time.sleep(0.05)
        self.address = "127.0.0.1:%d" % self.port

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        processes.stop(self.proc)
        self.out.close()


class WizardCase(unittest.TestCase):
    """A sandboxed workstation, a display with a window manager and Wine, and the wizard
    started on them."""

    def setUp(self):
        self.artifacts = os.path.join(ARGS.artifacts, "wine")
        self.server = ARGS.server
        self.kovftp = ARGS.kovftp
        self.dir = tempfile.mkdtemp(prefix="qle2e-wine.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ws = WineWorkstation(self.dir, ARGS.qlstep1)
        self.x = WineDesktop()
        self.addCleanup(self.x.close)
        self.x.set_temp(self.ws.temp)
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def start(self, **env):
        # A wizard a failed subtest left behind would make this one a second copy.
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        with open(os.path.join(self.dir, "qlstep1.out"), "ab") as out:
            self.proc = subprocess.Popen([ARGS.wine, self.ws.qlstep1], cwd=self.ws.program,
                                         env=dict(self.x.env, **env), stdin=DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail("qlstep1.exe did not end")

    def main_window(self):
        return self.x.wait_window(name=MAIN_TITLE, timeout=60)

    def message_text(self, title):
        """The texts of the message boxes with that title (not the wizard's own window)."""
        boxes = [w for w in self.x.windows_titled(title) if CONTROL_IDS["txtClientID"] not in w]
        return "\n".join(text for box in boxes for text in box.values())

    def answer_box(self, title, key="Return", timeout=60):
        """Waits for the message box with that title and answers it with the key."""
        box = self.x.wait_window(name="^%s$" % re.escape(title), timeout=timeout)
        self.x.key(box, key)
        return box


class StartUpTest(WizardCase):
    @keep_screenshot_on_failure
    def test_good_workstation_shows_the_window_takes_capitals_and_ends_on_esc(self):
        self.ws.write_settings(inet={"AccessType": "IcNamedProxy", "ProxyHTTP": "proxy.lan:3128"})
        self.start()
        wid = self.main_window()
        self.x.screenshot(os.path.join(self.artifacts, "1-start.png"))
        self.assertEqual(self.x.find_windows(name="^ERRORS"), [])

        # The X window is the form's inside; the form is centred with its title bar, so the
        # inside sits up to a title bar's height below the middle.
        x, y, w, h = self.x.geometry(wid)
        self.assertEqual((w, h), (6825 // TWIPS, 4800 // TWIPS))
        self.assertLessEqual(abs(x - (self.x.width - w) // 2), 2)
        self.assertLessEqual(0, y - (self.x.height - h) // 2)
        self.assertLessEqual(y - (self.x.height - h) // 2, 40)

        self.assertEqual(self.x.main_texts()[CONTROL_IDS["lblMessage"]],
                         "Update the following folder:\r\n" + winpath(self.ws.product)
                         + "\r\n\r\nAccessType=IcNamedProxy\r\nProxyHTTP=proxy.lan:3128")
        self.assertEqual(self.x.texts_that_do_not_fit(MAIN_TITLE.strip("^$")), [])

        # Typed letters arrive in capitals; Enter in the box presses nothing (no default
        # button), so the window is still there to read the box from.
        self.x.type(wid, "ab-1")
        self.x.key(wid, "Return", "Home", "shift+End", "ctrl+c")
        self.assertEqual(self.x.clipboard(), "AB-1")
        self.assertEqual(self.proc.poll(), None)

        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)

        program = winpath(self.ws.program)
        lines = self.ws.log_lines()
        self.assertEqual(lines[0], "Found %s\\QLSTEP1.INI for INet values" % program)
        self.assertEqual(lines[1], "Using AccessType=IcNamedProxy for all INet communication")
        self.assertEqual(lines[2], "and ProxyHTTP=proxy.lan:3128 for the named proxy")
        self.assertIn("** Created file: %s\\kovftp.ini" % program, lines)
        self.assertTrue(lines[-2].startswith("----- Finish file check routine at "), lines)
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")
        with open(self.ws.kovftp_ini, "rb") as f:
            ini = f.read().decode()
        keys = re.findall(r"^(\w+)=", ini, re.M)
        self.assertEqual(keys, ["FTPServer", "FTPPassive", "FTPBinary", "FTPProxy", "FTPPortNo"])
        self.assertEqual(self.x.find_windows(name=NOTEPAD_TITLE), [])

    @keep_screenshot_on_failure
    def test_tab_goes_round_the_controls_and_enter_presses_the_focused_button(self):
        self.start()
        wid = self.main_window()
        # Client ID, Submit, Cancel, Status, back to Client ID: what is typed there now
        # replaces the selected text.
        self.x.type(wid, "x")
        self.x.key(wid, "Tab", "Tab", "Tab", "Tab")
        self.x.type(wid, "q7")
        self.x.key(wid, "Home", "shift+End", "ctrl+c")
        self.assertEqual(self.x.clipboard(), "Q7")
        # Two tabs on, Cancel has the focus, and Enter presses it.
        self.x.key(wid, "Tab", "Tab", "Return")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.ws.log_lines()[-1], "Remove FTP settings from KOVFTP.INI")

    @keep_screenshot_on_failure
    def test_missing_required_file_stops_before_the_window_and_opens_the_log(self):
        self.ws.write_required_list(["%WINDIR%;quillon.ini;0", "%QUILLONAPPPATH%;QLMISSING.DLL"])
        self.start()
        box = self.x.wait_window(name="^ERRORS discovered$", timeout=60)
        self.assertEqual(self.x.find_windows(name=MAIN_TITLE), [])
        self.assertIn("One or more required files are missing",
                      self.message_text("ERRORS discovered"))

        self.x.key(box, "Return")
        self.assertEqual(self.wait_exit(), 0)
        # The run log opens in Notepad; the wizard's window never showed.
        self.x.wait_window(name=NOTEPAD_TITLE)
        self.assertEqual(self.x.find_windows(name=MAIN_TITLE), [])

        lines = self.ws.log_lines()
        self.assertIn("** ERROR ** file not found: %sQLMISSING.DLL" % winpath(self.ws.product),
                      lines)
        self.assertTrue(lines[-3].startswith("-- ** ERRORS discovered during file check routine "),
                        lines)
        self.assertTrue(lines[-3].endswith(" for %s\\QLSTEP1.CFG" % winpath(self.ws.program)),
                        lines)
        self.assertEqual(lines[-1], "Remove FTP settings from KOVFTP.INI")


class CloseRequestTest(WizardCase):
    @keep_screenshot_on_failure
    def test_a_close_request_from_another_program_closes_in_order(self):
        # taskkill without /f posts WM_CLOSE to every window of the program, as Windows does
        # to a program it shuts down. Waiting at the retry question, the wizard must answer
        # its message boxes itself and then close, not hang or close under a running handler.
        self.ws.write_settings(service={"UpdateServerUrl": "http://127.0.0.1:%d" % free_port()})
        for state in ("idle", "at the retry question"):
            with self.subTest(state=state):
                self.start()
                wid = self.main_window()
                if state != "idle":
                    self.x.type(wid, "ab-1")
                    self.x.key(wid, "alt+s")
                    self.x.wait_window(name="^Communication Error$", timeout=60)
                quiet([ARGS.wine, "taskkill", "/im", "qlstep1.exe"], self.x.env, timeout=60)
                self.assertEqual(self.wait_exit(), 0)
                self.assertEqual(self.ws.log_lines()[-1], "Remove FTP settings from KOVFTP.INI")
                with open(self.ws.kovftp_ini) as f:
                    self.assertNotIn("FTPPassword", f.read())


class WholeWizardTest(WholeWizardTests, WizardCase):
    """The wizard from Submit to the end, against the reference server and an FTP server."""

    def message_box(self, wid, title, timeout=60):
        if title == CAPTION:
            return self.x.wait_other_window(MAIN_TITLE, wid, timeout=timeout)
        return self.x.wait_window(name="^%s$" % re.escape(title), timeout=timeout)

    READS_TEXTS = True
    # Wine shows Z:\tmp, where the workstations are, as a folder everyone may change: a
    # warning, on Windows, that stays below the status line for the run.
    FOLDER_WARNING = ("Warning: other users can change the folders this setup works in - "
                      "see QLSTEP1.LOG for details")

    def control_text(self, wid, name):
        return self.x.main_texts()[CONTROL_IDS[name]]

    def assert_texts_fit(self, wid):
        self.assertEqual(self.x.texts_that_do_not_fit(MAIN_TITLE.strip("^$")), [])

    def type_client_id(self, wid, text):
        # Keys typed the moment Wine's window becomes active can miss the box that is about
        # to get the focus: type until the box holds the text, as a person would.
        for _ in range(3):
            self.x.type(wid, text)
            if self.control_text(wid, "txtClientID") == text.upper():
                return
            self.x.key(wid, "Home", "shift+End", "Delete")
        self.fail("the client ID box never took %r" % text)

    def wait_status(self, wid, text, timeout=60):
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.x.main_texts()[CONTROL_IDS["txtStatus"]]
            if seen == text:
                return
            time.sleep(0.2)
        raise AssertionError("the status box never read %r; last %r" % (text, seen))

    def log_viewer_opened(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.x.find_windows(name=NOTEPAD_TITLE):
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.1)
        return True

    def posted_folder(self):
        return winpath(self.ws.product)

    @keep_screenshot_on_failure
    def test_retry_asks_again_and_cancel_gives_up_when_the_server_is_down(self):
        self.updates.stop()
        self.start()
        wid = self.main_window()
        self.x.type(wid, "ab-1")
        self.x.key(wid, "alt+s")
        # Retry is the question's first button: Enter asks the server again, which is still
        # down, so the same question comes back; Esc is its Cancel.
        first = self.answer_box("Communication Error", "Return")
        deadline = time.monotonic() + 60
        second = None
        while time.monotonic() < deadline and second is None:
            found = self.x.find_windows(name="^Communication Error$")
            second = next((w for w in found if w != first), None)
            time.sleep(0.1)
        self.assertIsNotNone(second, "the question did not come back after Retry")
        self.x.key(second, "Escape")
        self.answer_box("Communication Error:")
        # The wizard stays, with the client ID to correct or to try again later.
        self.x.wait_no_window(name="^Communication Error")
        self.assertEqual(self.proc.poll(), None)
        self.x.key(wid, "Escape")
        self.assertEqual(self.wait_exit(), 0)

    @keep_screenshot_on_failure
    def test_each_access_type_reaches_the_server_its_own_way(self):
        proxy = TinyProxy(os.path.join(self.dir, "proxy"))
        self.addCleanup(proxy.stop)
        dead = "http://127.0.0.1:%d" % free_port()
        via = "http://" + proxy.address
        # (settings, environment's proxy, whether the request goes through the proxy). Under
        # Wine the system's configuration includes the environment's proxy.
        cases = [
            ({"AccessType": "ICUSEDEFAULT"}, via, True),
            ({"AccessType": "ICDIRECT"}, via, False),
            ({"AccessType": "ICNAMEDPROXY", "ProxyHTTP": proxy.address}, dead, True),
        ]
        for inet, environment_proxy, proxied in cases:
            with self.subTest(inet=inet):
                self.ws.write_settings(inet=inet, service={"UpdateServerUrl": self.updates.url,
                                                           "FtpPassword": PASSWORD})
                before = proxy.log().count("/scripts/qlwebupdater.EXE?1;AB-1")
                self.start(http_proxy=environment_proxy)
                wid = self.main_window()
                self.submit_and_confirm(wid)
                self.x.key(wid, "Escape")
                self.assertEqual(self.wait_exit(), 0)
                after = proxy.log().count("/scripts/qlwebupdater.EXE?1;AB-1")
                self.assertEqual(after - before, 1 if proxied else 0, proxy.log())


class UnattendedWineTest(unattended.UnattendedRunTest):
    """qlstep1.exe --unattended under Wine without a display: the runs and refusals of the
    POSIX program's unattended tests (tests/e2e/test_unattended.py), with the same exit
    codes."""

    POSIX = False

    def setUp(self):
        super().setUp()
        self.env = wine_env()
        self.env.pop("DISPLAY", None)
        self.addCleanup(quiet, ["wineserver", "-w"], self.env, timeout=60)
        self.addCleanup(quiet, ["wineserver", "-k"], self.env, timeout=30)
        # Wine's background services start here, with every stream away from the test's
        # pipes, which they would otherwise hold open.
        quiet(["wineserver", "-p"], self.env)
        quiet([ARGS.wine, "wineboot"], self.env)

    def new_workstation(self, root):
        ws = WineWorkstation(root, ARGS.qlstep1)
        # Wine takes TEMP from the registry, not from the environment.
        quiet([ARGS.wine, "reg", "add", "HKCU\\Environment", "/v", "TEMP", "/t", "REG_EXPAND_SZ",
               "/d", winpath(ws.temp), "/f"], self.env)
        return ws

    def wizard_command(self, ws):
        return [ARGS.wine, ws.qlstep1]

    def hold_open(self, ws, path):
        # A Windows program with the file open, as Quillon itself holds its programs while it
        # runs; it lets go once the stop file is there.
        ready = os.path.join(ws.root, "held")
        stop = os.path.join(ws.root, "let-go")
        holder = subprocess.Popen(
            [ARGS.wine, ARGS.test_child, "--hold", winpath(path), "--mark", winpath(ready),
             "--wait-for", winpath(stop)],
            env=self.env, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL)

        def let_go():
            with open(stop, "w"):
                pass
            holder.wait(timeout=60)
        self.addCleanup(let_go)
        unattended.wait_until(lambda: os.path.exists(ready), "the file was not held", 60)

    def wizard_env(self, ws):
        return dict(self.env)

    def posted_folder(self, ws):
        return winpath(ws.product)

    def shown_path(self, path):
        return winpath(path)

    def test_the_command_lines_of_the_windows_programs(self):
        # (program, arguments, exit code, start of stdout, text on stderr)
        cases = [
            (ARGS.qlstep1, ["--version"], 0, "qlstep1 ", ""),
            (ARGS.qlstep1, ["--help"], 0, "Usage:", ""),
            (ARGS.qlstep1, ["--unattended"], 2, "", "Usage:"),
            (ARGS.kovftp, ["--version"], 0, "kovftp ", ""),
            (ARGS.kovftp, ["--frobnicate"], 2, "", "Usage:"),
        ]
        for program, args, code, out, err in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                p = subprocess.run([ARGS.wine, program] + args, env=self.env, stdin=DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                   check=False)
                self.assertEqual(p.returncode, code, p.stderr)
                self.assertTrue(p.stdout.decode().startswith(out), p.stdout)
                self.assertIn(err, p.stderr.decode())
                if code == 0 and args == ["--version"]:
                    self.assertRegex(p.stdout.decode(), r"^\S+ \d+\.\d+\.\d+\r?\n$")

    def test_a_program_folder_is_made_from_the_programs_and_their_samples(self):
        made = os.path.join(self.dir, "setup")

        def make():
            return subprocess.run([ARGS.wine, ARGS.qlstep1, "--make-program-folder",
                                   winpath(made)], env=self.env, stdin=DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                  check=False)

        p = make()
        self.assertEqual(p.returncode, 0, p.stderr)
        # Wine shows Z:\tmp (this machine's /tmp) as a folder everyone may change: on Windows
        # that is told, not refused.
        self.assertIn(b"qlstep1: warning: Z:\\tmp may be written by users other than", p.stderr)
        self.assertEqual(sorted(os.listdir(made)), ["QLSTEP1.CFG", "QLSTEP1.INI", "kovftp.exe",
                                                    "kovftp.ini", "qlstep1.exe"])
        with open(os.path.join(made, "QLSTEP1.CFG"), "rb") as f:
            self.assertIn(b"qlstep1.exe", f.read())
        # Never over a folder that holds anything.
        p = make()
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"is not empty", p.stderr)
        p = subprocess.run([ARGS.wine, os.path.join(made, "qlstep1.exe"), "--version"],
                           env=self.env, stdin=DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120, check=False)
        self.assertEqual(p.returncode, 0, p.stderr)


def main():
    global ARGS, PREFIX
    # --server: the native qlupdate-server; --window-text: window_text.exe.
    ARGS, rest = parse_paths(["qlstep1", "kovftp", "server", "window-text", "test-child",
                              "artifacts"],
                             extra=lambda parser: parser.add_argument("--wine", default="wine"))
    if not os.path.exists(ARGS.server):
        sys.exit("no reference update server at %s: build the POSIX programs first" % ARGS.server)
    os.makedirs(os.path.join(ARGS.artifacts, "wine"), exist_ok=True)
    unattended.ARGS = argparse.Namespace(qlstep1=ARGS.qlstep1, kovftp=ARGS.kovftp,
                                         server=ARGS.server, fault_preload=None)

    home = tempfile.mkdtemp(prefix="qle2e-wineprefix.")
    PREFIX = os.path.join(home, "prefix")
    try:
        env = wine_env()
        env.pop("DISPLAY", None)
        if quiet([ARGS.wine, "wineboot", "--init"], env, timeout=300) != 0:
            sys.exit("cannot make a Wine prefix in " + PREFIX)
        quiet(["wineserver", "-k"], env, timeout=30)
        quiet(["wineserver", "-w"], env, timeout=60)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        env = wine_env()
        quiet(["wineserver", "-k"], env, timeout=30)
        quiet(["wineserver", "-w"], env, timeout=60)
        remove_server_folder(PREFIX)
        shutil.rmtree(home, True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
