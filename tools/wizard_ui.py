"""Where things are on the wizard's window, and reading its status box without a picture of
it: the FLTK window's status box is a read-only text box, so its text can be selected and
copied to the clipboard like any text box's."""

import time

MAIN_TITLE = "^Quillon Update Services - Initial Setup Step$"
MSGBOX_CLASS = "qlstep1-msgbox"
TWIPS = 15  # to a pixel

# Controls as (left, top, width, height) in twips inside the window's frame.
STATUS = (1080, 3000, 5055, 375)

# The status texts the end-to-end tests wait for.
CONFIRM_TEXT = "Click 'Ok' if the above information is correct, otherwise 'Cancel'"


def centre(left, top, width, height):
    """The middle of a control, in pixels inside the window."""
    return ((120 + left + width // 2) // TWIPS, (120 + top + height // 2) // TWIPS)


def status_text(x, wid):
    """The FLTK window's status box as the window holds it: clicked, all selected, copied."""
    cx, cy = centre(*STATUS)
    x.click(wid, cx, cy)
    # Home leaves the box as it was shown, without the selection.
    x.key(wid, "ctrl+a", "ctrl+c", "Home")
    return x.clipboard()


def wait_status(x, wid, text, timeout=60):
    """Waits until the FLTK window's status box holds exactly text. While a handler of the
    window is busy its input is not taken, so the box is read again until it answers."""
    deadline = time.monotonic() + timeout
    seen = ""
    while time.monotonic() < deadline:
        seen = status_text(x, wid)
        if seen == text:
            return
        time.sleep(0.2)
    raise AssertionError("the status box never read %r; last %r" % (text, seen))
