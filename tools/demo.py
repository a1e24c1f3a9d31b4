"""Runs the wizard on a sandboxed workstation.

With a display (DISPLAY set) the wizard opens there and you drive it yourself. Without one
it runs under Xvfb, types a client ID, takes screenshots and closes the wizard, leaving the
screenshots and the run log in the output folder.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from workstation import Workstation  # noqa: E402
from xsession import XSession  # noqa: E402

MAIN_TITLE = "^Quillon Update Services - Initial Setup Step$"


def headless(ws, out):
    with XSession() as x:
        proc = subprocess.Popen([ws.qlstep1], cwd=ws.program, env=ws.env(x.display))
        try:
            wid = x.wait_window(name=MAIN_TITLE)
            time.sleep(0.3)
            x.screenshot(os.path.join(out, "1-start.png"))
            x.type(wid, "demo-1")
            time.sleep(0.2)
            x.screenshot(os.path.join(out, "2-client-id.png"))
            x.key(wid, "Escape")
            proc.wait(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    shutil.copy(ws.log_path, os.path.join(out, "QLSTEP1.LOG"))
    print("Screenshots and the run log are in %s" % out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--qlstep1", required=True, help="the built qlstep1 program")
    parser.add_argument("--out", required=True, help="folder for screenshots and the log")
    parser.add_argument("--keep", action="store_true", help="keep the sandbox folder")
    args = parser.parse_args()
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)

    root = tempfile.mkdtemp(prefix="qlstep1-sandbox.")
    try:
        ws = Workstation(root, os.path.abspath(args.qlstep1))
        # Without a desktop there is nothing to open the log with: show it in the terminal.
        if not shutil.which("xdg-open"):
            with open(os.path.join(ws.bin, "xdg-open"), "w") as f:
                f.write("#!/bin/sh\ncat \"$1\"\n")
            os.chmod(os.path.join(ws.bin, "xdg-open"), 0o755)
        print("Sandbox: %s (product folder %s)" % (root, ws.product))
        if os.environ.get("DISPLAY"):
            subprocess.call([ws.qlstep1], cwd=ws.program, env=ws.env(os.environ["DISPLAY"]))
            if os.path.exists(ws.log_path):
                shutil.copy(ws.log_path, os.path.join(out, "QLSTEP1.LOG"))
                print("The run log is in %s" % out)
        else:
            headless(ws, out)
    finally:
        if args.keep:
            print("Kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
