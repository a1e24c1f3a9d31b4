"""An X server of our own (Xvfb) and xdotool around it, for driving the real window."""

import os
import subprocess
import time

import processes

DEVNULL = subprocess.DEVNULL


class XSession:
    """Starts Xvfb on a display number it picks free (-displayfd) and stops it on close."""

    def __init__(self, width=1024, height=768):
        self.width = width
        self.height = height
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % (width, height), "-noreset", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=DEVNULL, stderr=DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()

    def close(self):
        processes.stop(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def run(self, *args, check=True, timeout=30):
        env = dict(os.environ, DISPLAY=self.display)
        p = subprocess.run(list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, check=False)
        if check and p.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), p.stderr.decode(errors="replace")))
        return p.stdout.decode(errors="replace")

    def xdotool(self, *args, check=True):
        return self.run("xdotool", *args, check=check)

    def find_windows(self, name=None, wm_class=None):
        """Ids of the visible windows whose title (or X class) matches the regular expression."""
        args = ["search", "--onlyvisible"]
        args += ["--classname", wm_class] if wm_class else ["--name", name]
        out = self.xdotool(*args, check=False)
        return [w for w in out.split() if w.strip()]

    def wait_window(self, name=None, wm_class=None, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find_windows(name=name, wm_class=wm_class)
            if found:
                return found[0]
            time.sleep(0.1)
        raise AssertionError("no window %r appeared" % (name or wm_class))

    def wait_no_window(self, name=None, wm_class=None, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.find_windows(name=name, wm_class=wm_class):
                return
            time.sleep(0.1)
        raise AssertionError("window %r did not go away" % (name or wm_class))

    def title(self, wid):
        return self.xdotool("getwindowname", wid).strip()

    def geometry(self, wid):
        """(x, y, width, height) of a window."""
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return (int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"]))

    def focus(self, wid):
        # No window manager: give the focus directly, not through activation.
        self.xdotool("windowfocus", "--sync", wid)

    def key(self, wid, *keys):
        self.focus(wid)
        self.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)

    def type(self, wid, text):
        self.focus(wid)
        self.xdotool("type", "--delay", "80", text)

    def click(self, wid, x, y):
        """Clicks at a position inside the window."""
        self.xdotool("mousemove", "--window", wid, str(x), str(y), "click", "1")

    def clipboard(self, timeout=5):
        """The clipboard's text; empty when its owner does not answer in time (a window
        busy in a handler answers once the handler ends)."""
        try:
            return self.run("xclip", "-o", "-selection", "clipboard", check=False,
                            timeout=timeout)
        except subprocess.TimeoutExpired:
            return ""

    def screenshot(self, path, wid=None):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        self.run("import", "-window", wid or "root", path, check=False)
        return path
