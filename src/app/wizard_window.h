// The wizard window as the program sees it: the ql::Window the form's logic talks to, and what
// the program does with it beside the logic. Each platform implements it with its own toolkit
// (wizard_window-fltk.cpp, wizard_window-win32.cpp); the window passes what the user does to
// the handlers it was given.
#pragma once

#include <functional>
#include <memory>

#include "app/form_handlers.h"
#include "run/window.h"

namespace ql {

class WizardWindow : public Window {
 public:
  virtual void SetHandlers(FormHandlers handlers) = 0;

  /// Runs a handler of the logic the way the window runs those it calls itself, so that a
  /// close requested meanwhile waits for it to finish.
  virtual void Dispatch(const std::function<void()>& handler) = 0;

  /// Shows and activates the window at the position given by Move, if any. False when the
  /// window has been unloaded already.
  virtual bool Show() = 0;

  /// Takes the window's events until the window is gone; returns the program's exit code.
  virtual int RunEvents() = 0;

  /// Closes the window as the close box does, as soon as no handler is running. Message
  /// boxes open meanwhile are answered as if closed. Safe to call from any event callback.
  virtual void RequestClose() = 0;
};

/// Builds the platform's window with all its controls; it is not shown yet. Throws AppError
/// when the system refuses to create it.
[[nodiscard]] std::unique_ptr<WizardWindow> MakeWizardWindow();

}  // namespace ql
