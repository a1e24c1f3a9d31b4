// What a wizard window calls when the user acts, shared by its FLTK and Win32
// implementations, and the one way the programs connect it to the form.
#pragma once

#include <functional>

#include "wizard/frm_step1.h"

namespace ql {

/// Unset handlers are skipped.
struct FormHandlers {
  std::function<void()> submitClick;
  std::function<void()> cancelClick;
  /// The close box, or a request from outside to close (a signal, the end of the session).
  std::function<void()> close;
  std::function<void()> clientIdFocus;
  /// A character typed into the client ID box (ANSI code); returns the character to insert,
  /// 0 for none.
  std::function<int(int)> clientIdKey;
};

/// The handlers that pass every user action to the form's entry points.
inline FormHandlers HandlersFor(FrmStep1& form) {
  return {
      .submitClick = [&form] { form.OnSubmitClick(); },
      .cancelClick = [&form] { form.OnCancelClick(); },
      .close = [&form] { form.OnClose(); },
      .clientIdFocus = [&form] { form.OnClientIdFocus(); },
      .clientIdKey = [&form](int keyAscii) { return form.OnClientIdKey(keyAscii); },
  };
}

}  // namespace ql
