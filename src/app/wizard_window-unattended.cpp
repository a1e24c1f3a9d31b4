// The wizard window without a screen: it keeps the controls' texts, says on stderr what a
// window would show, answers each message box by a fixed policy and presses the buttons a
// person would press (app/unattended_window.h).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "app/unattended_window.h"
#include "formats/text.h"
#include "platform/fs.h"
#include "run/client_id.h"

namespace ql {

int ExitCodeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSetUp:
      return kExitSetUp;
    case Outcome::kUnexpectedError:
      return kExitUnexpectedError;
    case Outcome::kAlreadySetUp:
      return kExitAlreadySetUp;
    case Outcome::kServiceUnavailable:
      return kExitServiceUnavailable;
    case Outcome::kInvalidClientId:
      return kExitInvalidClientId;
    case Outcome::kServerRefused:
      return kExitServerRefused;
    case Outcome::kRequiredFilesMissing:
      return kExitRequiredFilesMissing;
    case Outcome::kAlreadyRunning:
      return kExitAlreadyRunning;
    case Outcome::kServerUnreachable:
      return kExitServerUnreachable;
    case Outcome::kSetupFailed:
      return kExitSetupFailed;
    case Outcome::kEarlierRunNotUndone:
      return kExitEarlierRunNotUndone;
    case Outcome::kBlocked:
      return kExitBlocked;
  }
  return kExitUnexpectedError;
}

namespace {

/// One line, or a text whose further lines are indented under the first, on stderr.
void Say(const std::string& text) {
  std::string shown;
  for (const std::string& line : SplitLines(text)) {
    if (!shown.empty()) shown += "\n    ";
    shown += line;
  }
  std::fprintf(stderr, "qlstep1: %s\n", shown.c_str());
  std::fflush(stderr);
}

/// The message's text as a terminal shows it: a line that asks for a button press or
/// another try is left out, or said without the button, since no one presses one here.
std::string ForTerminal(const std::string& text) {
  static const std::pair<const char*, const char*> kSaid[] = {
      {"Please click 'Ok' for details.", "The details are in the run log."},
      {"Please click 'Ok' for details and contact ",
       "The details are in the run log; please contact "},
      {"Please click 'Ok' for further details and contact ",
       "The details are in the run log; please contact "},
  };
  std::string shown;
  for (const std::string& line : SplitLines(text)) {
    const std::string trimmed = Trim(line);
    if (trimmed == "Do you wish to retry?" || trimmed == "Please try again.") continue;
    std::string said = line;
    for (const auto& [asks, instead] : kSaid) {
      if (trimmed.rfind(asks, 0) == 0) said = instead + trimmed.substr(std::string(asks).size());
    }
    shown += (shown.empty() ? "" : "\n") + said;
  }
  // The blank lines that stood around a line left out are no use at the end.
  while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
  return shown;
}

class UnattendedWindow final : public WizardWindow {
 public:
  explicit UnattendedWindow(UnattendedPolicy policy) : policy_(std::move(policy)) {
    texts_[Control::kLabel2] = "Client ID";
    texts_[Control::kCmdSubmit] = "&Submit";
    texts_[Control::kCmdCancel] = "&Cancel";
    texts_[Control::kLblStatus] = "Status";
  }

  void SetHandlers(FormHandlers handlers) override { runner_.SetHandlers(std::move(handlers)); }
  void Dispatch(const std::function<void()>& handler) override { runner_.Run(handler); }
  // Always "shown": RunEvents() then ends with the code of whatever the logic noted, where a
  // window that is not shown would make RunWizard() report success.
  bool Show() override { return true; }
  void RequestClose() override { (void)runner_.RequestClose(); }
  int RunEvents() override;

  MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                       const std::string& title) override;
  std::string GetText(Control control) override { return texts_[control]; }
  void SetText(Control control, const std::string& text) override;
  void SetSelection(Control /*control*/, int /*start*/, int /*length*/) override {}
  void SetFocus(Control /*control*/) override {}
  void Repaint(Control /*control*/) override {}
  void SetEnabled(Control /*control*/, bool /*enabled*/) override {}
  void SetReadOnly(Control /*control*/, bool /*readOnly*/) override {}
  Twips ScreenSize() override { return {1024 * 15, 768 * 15}; }
  Twips WindowSize() override { return {6825, 4800}; }
  void Move(int /*left*/, int /*top*/) override {}
  void SetBusy(bool /*busy*/) override {}
  void Unload() override { runner_.SetUnloaded(); }
  void NoteOutcome(Outcome outcome) override {
    exitCode_ = outcome == Outcome::kAlreadySetUp && policy_.alreadySetUpOk ? kExitSetUp
                                                                            : ExitCodeOf(outcome);
  }
  void NoteRunLog(const std::string& path) override { runLog_ = path; }
  bool OpensDocuments() override { return false; }
  [[noreturn]] void EndProcess() override;

 private:
  [[nodiscard]] bool Stopping() const { return policy_.stopRequested && policy_.stopRequested(); }
  /// Presses Submit, or closes the window as the close box does once a stop was asked for.
  void PressSubmit();
  void PressCancel();
  void TypeClientId();
  [[nodiscard]] bool NameExpected(const std::string& name) const;

  UnattendedPolicy policy_;
  HandlerRunner runner_;
  std::map<Control, std::string> texts_;
  int retriesLeft_ = 0;
  std::string runLog_;  // "" until the logic names it
  // An end that nothing explained is an unexpected one.
  int exitCode_ = kExitUnexpectedError;
};

MsgAnswer UnattendedWindow::MessageBox(const std::string& text, MsgIcon /*icon*/,
                                       MsgButtons buttons, const std::string& title) {
  const std::string heading = Trim(title);
  Say(heading + (EndsWith(heading, ':') ? " " : ": ") + ForTerminal(text));
  if (buttons != MsgButtons::kRetryCancel) return MsgAnswer::kOk;
  // The one question asked is whether to try the update server again: the answer is said
  // as what was decided.
  const std::string what = "the update server did not answer: ";
  if (Stopping()) {
    Say(what + "not trying again, the run was asked to stop");
    return MsgAnswer::kCancel;
  }
  if (retriesLeft_ <= 0) {
    Say(what + "giving up after " + std::to_string(policy_.retries) +
        (policy_.retries == 1 ? " retry" : " retries"));
    return MsgAnswer::kCancel;
  }
  const int retry = policy_.retries - retriesLeft_ + 1;
  --retriesLeft_;
  Say(what + "trying again in " + std::to_string(policy_.retryPause.count() / 1000) + " s, " +
      std::to_string(retry) + " of " + std::to_string(policy_.retries));
  std::this_thread::sleep_for(policy_.retryPause);
  return Stopping() ? MsgAnswer::kCancel : MsgAnswer::kRetry;
}

void UnattendedWindow::SetText(Control control, const std::string& text) {
  std::string& held = texts_[control];
  const bool changed = held != text;
  held = text;
  // What the status box and the message label say is what the person would follow.
  // A line that asks for a click has no use here: the run clicks by itself and says so.
  if (changed && !IsBlank(text) &&
      (control == Control::kTxtStatus || control == Control::kLblMessage) &&
      text.rfind("Click 'Ok'", 0) != 0) {
    Say(text);
  }
}

void UnattendedWindow::EndProcess() {
  Say("exit code " + std::to_string(exitCode_));
  // Where the details are, wherever the settings or --log put them.
  if (!runLog_.empty() && fs::PathExists(runLog_)) Say("run log: " + runLog_);
  std::fflush(stdout);
  std::exit(exitCode_);
}

void UnattendedWindow::PressSubmit() {
  retriesLeft_ = policy_.retries;
  if (Stopping()) {
    exitCode_ = kExitStopped;
    Say("stopped");
    runner_.RequestClose();
    return;
  }
  runner_.SubmitClick();
}

void UnattendedWindow::PressCancel() {
  retriesLeft_ = 0;
  runner_.CancelClick();
}

void UnattendedWindow::TypeClientId() {
  // Each character goes through the box's key handler, as a typed one does.
  const std::string typed =
      ClientIdFromText(policy_.clientId, [this](int code) { return runner_.ClientIdKey(code); });
  texts_[Control::kTxtClientID] = typed;
  Say("client id " + typed);
}

bool UnattendedWindow::NameExpected(const std::string& name) const {
  return UCase(Trim(name)) == UCase(Trim(policy_.expectName));
}

int UnattendedWindow::RunEvents() {
  // The load ended the run without ending the process: nothing was set up.
  if (runner_.unloaded()) return exitCode_;
  TypeClientId();
  PressSubmit();
  if (UCase(GetText(Control::kCmdSubmit)) != "&OK") {
    // Nothing to confirm: the logic has said why. Cancel ends the run with that outcome.
    PressCancel();
    return exitCode_;
  }
  const std::string name = GetText(Control::kLblCustomer);
  Say("account: " + name + " | " + GetText(Control::kLblAddress) + " | " +
      GetText(Control::kLblCity) + " | " + GetText(Control::kLblStateZip) + " | " +
      GetText(Control::kLblPhone));
  if (IsBlank(name)) {
    // Nobody would confirm an account the reply did not name: the reply is of no use.
    Say("the update server's reply names no account: nothing is set up");
    exitCode_ = kExitServerRefused;
    PressCancel();
    return exitCode_;
  }
  if (policy_.expectName.empty()) {
    Say("account accepted without a name to check it against: " + name);
  } else if (!NameExpected(name)) {
    Say("the account's name is \"" + name + "\", not the expected \"" + policy_.expectName +
        "\": nothing is set up");
    exitCode_ = kExitNameNotExpected;
    PressCancel();
    return exitCode_;
  } else {
    Say("account confirmed: its name is the expected one");
  }
  PressSubmit();  // Ok
  PressSubmit();  // Start
  // The run ends the process; nothing is left to press but Cancel.
  PressCancel();
  return exitCode_;
}

}  // namespace

std::unique_ptr<WizardWindow> MakeUnattendedWindow(UnattendedPolicy policy) {
  return std::make_unique<UnattendedWindow>(std::move(policy));
}

}  // namespace ql
