"""Runs the whole wizard on a sandboxed workstation, against the reference update server
and an FTP server on this machine.

With a display (DISPLAY set) the wizard opens there and you drive it yourself: type the
client ID DEMO-1, press Submit, Ok and Start. Without one it runs under Xvfb, walks through
the same steps with xdotool, and leaves a screenshot of each step and the run log in the
output folder. Everything it starts stops when it ends.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from services import FtpService, UpdateService, sign_folder  # noqa: E402
from wizard_ui import CONFIRM_TEXT, MAIN_TITLE, MSGBOX_CLASS, wait_status  # noqa: E402
from workstation import Workstation  # noqa: E402
from xsession import XSession  # noqa: E402

CLIENT_ID = "DEMO-1"
PASSWORD = "demo-ftp-password"


def headless(ws, out, scratch):
    with XSession() as x:
        shot = lambda name: x.screenshot(os.path.join(out, name))  # noqa: E731
        with open(os.path.join(scratch, "qlstep1.out"), "ab") as log:
            proc = subprocess.Popen([ws.qlstep1], cwd=ws.program, env=ws.env(x.display),
                                    stdout=log, stderr=subprocess.STDOUT)
        try:
            wid = x.wait_window(name=MAIN_TITLE)
            shot("1-start.png")
            x.type(wid, CLIENT_ID.lower())
            shot("2-client-id.png")
            x.key(wid, "alt+s")
            wait_status(x, wid, CONFIRM_TEXT)
            shot("3-account.png")
            x.key(wid, "alt+o")
            shot("4-confirmed.png")
            x.key(wid, "alt+s")
            box = x.wait_window(wm_class=MSGBOX_CLASS, timeout=120)
            shot("5-finished.png")
            x.key(box, "Return")
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("Screenshots of each step are in %s" % out)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--out", required=True, help="folder for screenshots and the log")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    root = tempfile.mkdtemp(prefix="qlstep1-sandbox.")
    updates = ftp = None
    try:
        ws = Workstation(root, os.path.join(build, "qlstep1"))
        updates = UpdateService(os.path.join(build, "qlupdate-server"),
                                os.path.join(root, "server"))
        updates.add_account(CLIENT_ID, "Acme Dental Group", "1 Main Street", "Portland", "OR",
                            "97201", "503-555-0100")
        updates.start()
        ftp = FtpService(os.path.join(root, "ftp"), PASSWORD)
        # The vendor signs what it serves; the wizard checks the downloads with the key.
        key = sign_folder(os.path.join(build, "qlupdate-server"), ftp.folder,
                          os.path.join(root, "vendor.key"))
        ws.prepare_update(os.path.join(build, "kovftp"), ftp.port, updates.url, PASSWORD,
                          manifest_key=key)
        # Without a desktop there is nothing to open the log with: show it in the terminal.
        if not shutil.which("xdg-open"):
            with open(os.path.join(ws.bin, "xdg-open"), "w") as f:
                f.write("#!/bin/sh\ncat \"$1\"\n")
            os.chmod(os.path.join(ws.bin, "xdg-open"), 0o755)
        print("Sandbox: %s" % root)
        print("Product folder: %s" % ws.product)
        print("Update server: %s (client ID %s); FTP server on port %d, its files signed "
              "(ManifestKey=%s)" % (updates.url, CLIENT_ID, ftp.port, key))

        if os.environ.get("DISPLAY"):
            print("Type the client ID %s, then press Submit, Ok and Start." % CLIENT_ID)
            subprocess.call([ws.qlstep1], cwd=ws.program, env=ws.env(os.environ["DISPLAY"]))
        else:
            headless(ws, out, root)

        if os.path.exists(ws.log_path):
            shutil.copy(ws.log_path, os.path.join(out, "QLSTEP1.LOG"))
            print("The run log is in %s" % os.path.join(out, "QLSTEP1.LOG"))
            with open(ws.log_path, encoding="latin-1") as log:
                for line in log:
                    if line.startswith("Downloads ") or "verification FAILED" in line:
                        print("The run log says: %s" % line.strip())
        for row in updates.installations():
            print("The update server recorded: %s" % " | ".join(row))
    finally:
        for service in (ftp, updates):
            if service:
                service.stop()
        if args.keep:
            print("Kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
