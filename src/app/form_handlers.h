// What a wizard window calls when the user acts, how it runs those calls, shared by its FLTK
// and Win32 implementations, and the one way the programs connect it to the form.
#pragma once

#include <functional>
#include <utility>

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

/// Runs a window's handlers. A handler may wait in a message box while other events arrive,
/// so handlers run one inside another; a request to close that comes meanwhile waits until
/// no handler runs any more, and the close handler then runs once.
class HandlerRunner {
 public:
  void SetHandlers(FormHandlers handlers) { handlers_ = std::move(handlers); }

  /// Runs the handler (unset: nothing), then a close that was asked for meanwhile.
  void Run(const std::function<void()>& handler) {
    Dispatch(handler);
    if (depth_ == 0 && closePending_) {
      Close();
    }
  }

  // What the user does, each run as Run runs a handler.
  void SubmitClick() { Run(handlers_.submitClick); }
  void CancelClick() { Run(handlers_.cancelClick); }
  void ClientIdFocus() { Run(handlers_.clientIdFocus); }

  /// A character typed into the client ID box: what the key handler answers, the character
  /// itself when there is no key handler.
  int ClientIdKey(int keyAscii) {
    int result = keyAscii;
    if (handlers_.clientIdKey) {
      Run([&] { result = handlers_.clientIdKey(keyAscii); });
    }
    return result;
  }

  /// True when typed characters go through a key handler (else the box takes them as typed).
  [[nodiscard]] bool HasClientIdKey() const { return static_cast<bool>(handlers_.clientIdKey); }

  /// Runs the close handler now, unless it is running already.
  void Close() {
    if (closing_) {
      return;
    }
    closePending_ = false;
    closing_ = true;
    Dispatch(handlers_.close);
    closing_ = false;
  }

  /// A request from outside to close: the close handler runs now, or once the running
  /// handlers end. True when it waits for them (a message box of theirs should then be
  /// answered, so that they can end).
  bool RequestClose() {
    if (closing_ || unloaded_) {
      return false;
    }
    closePending_ = true;
    if (depth_ == 0) {
      Close();
      return false;
    }
    return true;
  }

  /// A close has been asked for and waits: message boxes answer as the close box would.
  [[nodiscard]] bool closePending() const { return closePending_; }

  /// The form has unloaded the window; nothing closes it again.
  void SetUnloaded() { unloaded_ = true; }
  [[nodiscard]] bool unloaded() const { return unloaded_; }

 private:
  void Dispatch(const std::function<void()>& handler) {
    if (!handler) {
      return;
    }
    ++depth_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    handler();
  }

  FormHandlers handlers_;
  int depth_ = 0;
  bool closePending_ = false;
  bool closing_ = false;
  bool unloaded_ = false;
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
