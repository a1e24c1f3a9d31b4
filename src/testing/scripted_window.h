// A window for tests: it records what the logic showed and answers message boxes from a
// script. Ending the process throws ProcessEnded, which no error trap catches, so a test
// sees the end and the stack unwinds to it.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "run/window.h"

namespace ql::testing {

/// Thrown by ScriptedWindow::EndProcess. Not a std::exception on purpose.
struct ProcessEnded {};

struct ShownMessage {
  std::string text;
  MsgIcon icon;
  MsgButtons buttons;
  std::string title;
  bool busyWhenShown;
};

class ScriptedWindow final : public Window {
 public:
  ScriptedWindow();

  /// Answers for the next message boxes, in order; OK when the script has run out.
  void Answer(std::initializer_list<MsgAnswer> answers);

  MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                       const std::string& title) override;
  std::string GetText(Control control) override;
  void SetText(Control control, const std::string& text) override;
  void SetSelection(Control control, int start, int length) override;
  void SetFocus(Control control) override;
  void Repaint(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetReadOnly(Control control, bool isReadOnly) override { readOnly[control] = isReadOnly; }
  Twips ScreenSize() override { return screen; }
  Twips WindowSize() override { return window; }
  void Move(int left, int top) override;
  void SetBusy(bool isBusy) override { busy = isBusy; }
  void NoteOutcome(Outcome noted) override { outcome = noted; }
  void Unload() override { unloaded = true; }
  [[noreturn]] void EndProcess() override;

  // What the logic did.
  std::optional<Outcome> outcome;  // the last outcome the logic noted
  std::vector<ShownMessage> messages;
  std::map<Control, std::string> texts;
  std::map<Control, bool> enabled;
  std::map<Control, bool> readOnly;
  std::vector<std::string> repaintedStatus;  // txtStatus at each repaint
  Control focus = Control::kTxtClientID;
  int selStart = -1;
  int selLength = -1;
  int left = -1;
  int top = -1;
  bool busy = false;
  bool unloaded = false;
  bool ended = false;

  Twips screen{1024 * 15, 768 * 15};
  Twips window{6825, 4800};

 private:
  std::deque<MsgAnswer> script_;
};

/// A clock that always says the same time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::tm when) : when_(when) {}
  std::tm Now() const override { return when_; }

 private:
  std::tm when_;
};

/// 12 December 2026, 21:24:46, local time.
[[nodiscard]] std::tm TestTime();
/// The same moment as the program writes it in a log line in the C locale.
inline constexpr const char* kTestTimeText = "12/12/26 21:24:46";

}  // namespace ql::testing
