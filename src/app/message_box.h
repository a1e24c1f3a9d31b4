// The program's modal message box. It runs its own event loop, so it works before the main
// window has ever been shown as well as over it.
#pragma once

#include <string>

#include "run/window.h"

namespace ql {

/// Shows the box centred on the screen and waits for an answer. Lines of the text are broken
/// at "\r\n" (or a bare "\n"); the text is shown as it is, with no access keys. Closing the
/// box (close box or Esc) answers Cancel where there is a Cancel button, else OK.
MsgAnswer ShowMessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                         const std::string& title);

/// The hourglass (true) or the normal pointer over every open message box and over those
/// opened later, until changed again.
void SetMessageBoxBusy(bool busy);

/// Closes every open message box as if its close box had been pressed.
void DismissMessageBoxes();

/// The text as FLTK should be given it: lines end with a bare line feed (FLTK breaks lines
/// at the LF and would show a CR).
[[nodiscard]] std::string PlainLines(const std::string& text);

}  // namespace ql
