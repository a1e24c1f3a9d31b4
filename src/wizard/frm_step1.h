// The wizard window's logic: start-up, the client ID box, Cancel and unload. It talks to
// the window only through the Window interface.
#pragma once

#include <string>

#include "platform/fs.h"
#include "platform/http.h"
#include "run/run_context.h"
#include "run/window.h"
#include "update_client/server_request.h"

namespace ql {

class FrmStep1 {
 public:
  FrmStep1(Window& ui, const Clock& clock, HttpClient& inet, AppInfo app);

  // Entry points for the window system. Each runs its handler; an unexpected failure
  // inside it is reported with ReportError and the window is closed in order, so the FTP
  // account keys are removed on the way out.
  void OnLoad();
  void OnSubmitClick();
  void OnCancelClick();
  /// The window's close box, Esc or a termination signal.
  void OnClose();
  void OnClientIdFocus();
  /// A character typed into the client ID box; returns the character to insert.
  [[nodiscard]] int OnClientIdKey(int keyAscii);

  [[nodiscard]] RunContext& run() { return run_; }
  [[nodiscard]] int InvalidIdCount() const { return invalidIdCount_; }
  [[nodiscard]] ServerConnection& server() { return server_; }

 private:
  // The handlers themselves, which the entry points above run.
  void Form_Load();
  void Form_Unload();
  void cmdCancel_Click();
  void cmdSubmit_Click();
  void CenterForm();
  void txtClientID_GotFocus();
  void txtClientID_KeyPress(int& KeyAscii);
  /// Settles what a run that did not end left behind, and tells the person.
  void SettleInterruptedRun();
  // Runs the checks before the run; when something stands in its way, says all of it, logs
  // it and leaves the button at Start. True when the run may go ahead.
  [[nodiscard]] bool ReadyToStart();
  /// Shows the run log to the person in the text viewer, without waiting for it.
  void OpenRunLog();

  template <typename Handler>
  void Guard(Handler handler);

  // Held for the life of the window: one copy of the program at a time.
  fs::FileLock lock_;
  RunContext run_;
  ServerConnection server_;
  int invalidIdCount_ = 0;
  // The installation counter and the client ID of the account the user confirmed.
  std::string sUniqueCounter_;
  std::string confirmedClientId_;
};

}  // namespace ql
