// What the wizard's window and its message boxes share: the dialog font and a button that
// Enter presses when it has the focus.
#pragma once

#include "toolkit/fltk.h"

namespace ql {

// The small font of a system dialog; the form's labels are only 13 to 17 pixels high, and
// the longest status text ("Click 'Ok' if the above information is correct, otherwise
// 'Cancel'") must fit the status box's 337 pixels.
inline constexpr Fl_Fontsize kFontSize = 10;
inline constexpr Fl_Font kFont = FL_HELVETICA;

// Enter presses the button that has the focus, as Space does; no button is a fixed default.
class PushButton final : public Fl_Button {
 public:
  PushButton(int x, int y, int w, int h, const char* caption = nullptr)
      : Fl_Button(x, y, w, h, caption) {
    labelfont(kFont);
    labelsize(kFontSize);
  }

  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::focus() == this &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter) &&
        (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }
};

}  // namespace ql
