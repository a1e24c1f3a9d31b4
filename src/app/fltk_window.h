// The wizard window drawn with FLTK. The form's logic sees it only as a ql::Window; the
// window passes what the user does to the handlers it was given.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/form_handlers.h"
#include "common/window.h"

namespace ql {

class FltkWindow final : public Window {
 public:
  using Handlers = FormHandlers;

  /// Builds the window with all its controls; it is not shown yet.
  FltkWindow();
  ~FltkWindow() override;
  FltkWindow(const FltkWindow&) = delete;
  FltkWindow& operator=(const FltkWindow&) = delete;

  void SetHandlers(Handlers handlers);

  /// Runs a handler of the logic the way the window runs those it calls itself, so that a
  /// close requested meanwhile waits for it to finish.
  void Dispatch(const std::function<void()>& handler);

  /// Shows the window at the position given by Move, if any. False when the window has been
  /// unloaded already.
  bool Show();

  /// Closes the window as the close box does, as soon as no handler is running. Message
  /// boxes open meanwhile are answered as if closed. Safe to call from any event callback.
  void RequestClose();

  MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                       const std::string& title) override;
  [[nodiscard]] std::string GetText(Control control) override;
  void SetText(Control control, const std::string& text) override;
  void SetSelection(Control control, int start, int length) override;
  void SetFocus(Control control) override;
  void Repaint(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetReadOnly(Control control, bool readOnly) override;
  [[nodiscard]] Twips ScreenSize() override;
  [[nodiscard]] Twips WindowSize() override;
  void Move(int left, int top) override;
  void SetBusy(bool busy) override;
  void Unload() override;
  [[noreturn]] void EndProcess() override;

  /// True when the control shows its whole text: one line that fits inside it at the
  /// window's font (a label that wraps counts by its lines and height).
  [[nodiscard]] bool ShowsWholeText(Control control);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ql
