"""Where things are on the wizard's window, and reading them off the screen."""

import os
import re
import time

MAIN_TITLE = "^Quillon Update Services - Initial Setup Step$"
MSGBOX_CLASS = "qlstep1-msgbox"
TWIPS = 15  # to a pixel

# Controls as (left, top, width, height) in twips inside the window's frame.
CUSTOMER = (1320, 720, 4935, 255)
STATUS = (1080, 3000, 5055, 375)
MESSAGE = (120, 3480, 3495, 1065)


def region(window_xy, left, top, width, height):
    """A control's rectangle on the screen."""
    x, y = window_xy
    return (x + (120 + left) // TWIPS, y + (120 + top) // TWIPS, width // TWIPS,
            height // TWIPS)


def squeeze(text):
    """The text in lower case without white space, quote marks and the like, which OCR
    reads unreliably, for comparing what it read with what should be there."""
    return re.sub(r"[^a-z0-9:/.=_-]+", "", text.lower())


def read(x, wid, rect, scratch):
    """The text of one control of the window wid, as OCR reads it."""
    shot = x.screenshot(os.path.join(scratch, "read.png"))
    wx, wy, _, _ = x.geometry(wid)
    return x.ocr(shot, crop=region((wx, wy), *rect))


def wait_text(x, wid, rect, text, scratch, timeout=20):
    """Waits until the control shows text (white space ignored); returns what was read."""
    deadline = time.monotonic() + timeout
    seen = ""
    while time.monotonic() < deadline:
        seen = read(x, wid, rect, scratch)
        if squeeze(text) in squeeze(seen):
            return seen
        time.sleep(0.3)
    raise AssertionError("%r never showed; last read %r" % (text, seen))
