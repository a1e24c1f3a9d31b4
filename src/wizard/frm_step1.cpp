#include "wizard/frm_step1.h"

#include <exception>

#include "checks/check_required.h"
#include "formats/credentials.h"
#include "formats/ini_files.h"
#include "formats/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "run/client_id.h"
#include "run/qlglobal.h"
#include "run/run_files.h"
#include "run/vbshare.h"
#include "setup/install_pass.h"
#include "setup/kovftp_settings.h"
#include "setup/ready_check.h"
#include "setup/run_step1.h"
#include "setup/shell_and_wait.h"
#include "update_client/client_lookup.h"
#include "update_client/program_settings.h"

namespace ql {

FrmStep1::FrmStep1(Window& ui, const Clock& clock, HttpClient& inet, AppInfo app)
    : run_(ui, clock, std::move(app)), server_(inet) {
  // The FTP account leaves kovftp.ini even on the way out that skips the unload.
  run_.beforeEnd = [this] {
    if (lock_.held()) Remove_FTPSettings(run_);
  };
}

template <typename Handler>
void FrmStep1::Guard(Handler handler) {
  try {
    handler();
  } catch (const std::exception&) {
    // Nothing the handlers expect ends here: tell the person and close in order, so that
    // the FTP account leaves the settings file on the way out.
    ReportError(run_.ui);
    Form_Unload();
  }
}

void FrmStep1::OnLoad() {
  Guard([this] { Form_Load(); });
}

void FrmStep1::OnSubmitClick() {
  Guard([this] { cmdSubmit_Click(); });
}

void FrmStep1::OnCancelClick() {
  Guard([this] { cmdCancel_Click(); });
}

void FrmStep1::OnClose() {
  Guard([this] { Form_Unload(); });
}

void FrmStep1::OnClientIdFocus() {
  Guard([this] { txtClientID_GotFocus(); });
}

int FrmStep1::OnClientIdKey(int keyAscii) {
  Guard([this, &keyAscii] { txtClientID_KeyPress(keyAscii); });
  return keyAscii;
}

void FrmStep1::Form_Load() {
  Window& ui = run_.ui;
  ProgramSettings& settings = run_.settings;
  // One copy at a time: a second one says so and ends before it reads or writes anything
  // (no run log, no settings file, no window beside the first).
  const RunFiles files = RunFilesOf(run_.app);
  lock_ = fs::FileLock::TryLock(files.lock);
  if (!lock_.held()) {
    ui.NoteOutcome(Outcome::kAlreadyRunning);
    ui.MessageBox(std::string("The initial setup for the Quillon update service is already "
                              "running on this workstation.") +
                      kCrLf + kCrLf + "Please finish it in the window that is open.",
                  MsgIcon::kExclamation, MsgButtons::kOk, kFormCaption);
    ui.Unload();
    ui.EndProcess();
    return;
  }
  // The record of a run that did not end stays: the lines that settle it follow it.
  const bool interrupted = fs::PathExists(files.journal);
  if (interrupted) run_.log.KeepEarlierLines();

  for (Control label : {Control::kLblCustomer, Control::kLblAddress, Control::kLblCity,
                        Control::kLblStateZip, Control::kLblPhone, Control::kLblMessage}) {
    ui.SetText(label, "");
  }
  invalidIdCount_ = 0;
  CenterForm();
  settings.ProgramFolder = WithTrailingSep(run_.app.folder);
  InitProgramSettings(run_);
  ui.NoteRunLog(run_.log.PathOf(settings.RunLogName));

  ui.SetText(Control::kLblMessage, std::string("Update the following folder:") + kCrLf +
                                       GetQuillonAppPath(run_.app.folder));
  if (!IsBlank(settings.InetAccessType)) {
    ui.SetText(Control::kLblMessage, ui.GetText(Control::kLblMessage) + kCrLf + kCrLf +
                                         "AccessType=" + settings.InetAccessType);
    if (UCase(settings.InetAccessType) == "ICNAMEDPROXY") {
      ui.SetText(Control::kLblMessage, ui.GetText(Control::kLblMessage) + kCrLf + "ProxyHTTP=" +
                                           HideAddressCredentials(settings.InetProxyHttp));
    }
  }

  // Whether the downloads will be checked is for the person to see before Start, on the
  // status line, not only for the log to say afterwards; a key the program does not know
  // (misspelt, misplaced) comes last, so that it is what stays there.
  const std::string iniName = run_.app.ProgramName() + ".INI";
  if (settings.ManifestKeys.empty()) {
    ShowStatus(run_, settings.RequireManifest ? iniName + " requires a ManifestKey but sets none"
                                              : NotVerifiedStatus(run_));
  }
  if (!settings.UnknownSettings.empty()) {
    ShowStatus(run_, "Unknown key in " + iniName + ": " + settings.UnknownSettings.front());
  }
  // Which update server is asked, when it is not the settings' own, matters most.
  if (!settings.SettingsNotice.empty()) ShowStatus(run_, settings.SettingsNotice);

  if (interrupted || AccountKeysLeft(run_)) SettleInterruptedRun();

  // Settings that no run could use are told now, before anything is typed or fetched.
  if (!settings.SettingsProblems.empty()) {
    std::string lines;
    for (const std::string& problem : settings.SettingsProblems) lines += problem + "." + kCrLf;
    ui.NoteOutcome(Outcome::kBlocked);
    ui.MessageBox("The settings in " + iniName + " cannot be used:" + kCrLf + lines + kCrLf +
                      "Please correct " + RunFilesOf(run_.app).programSettings +
                      " and start the setup again.",
                  MsgIcon::kError, MsgButtons::kOk, "Setup cannot start");
    cmdCancel_Click();
    return;
  }

  (void)Check_KOVFTP_INI(run_, files.ftpSettings);
  if (!Check_Required(run_, files.requiredList, settings.RunLogName)) {
    ui.NoteOutcome(Outcome::kRequiredFilesMissing);
    ui.MessageBox(std::string("One or more required files are missing or out of date!") +
                      run_.CauseLine() + kCrLf + kCrLf + "Please click 'Ok' for details.",
                  MsgIcon::kError, MsgButtons::kOk, "ERRORS discovered");
    OpenRunLog();
    cmdCancel_Click();
  }
}

void FrmStep1::SettleInterruptedRun() {
  Window& ui = run_.ui;
  const ProgramSettings& settings = run_.settings;
  std::string refusal;
  const Settled settled = ql::SettleInterruptedRun(run_, &refusal);
  // Whatever it found, the FTP account a killed run left goes.
  Remove_FTPSettings(run_);
  const std::string product = GetQuillonAppPath(run_.app.folder);
  switch (settled) {
    case Settled::kNothing:
      return;
    case Settled::kUndone:
      ui.MessageBox(std::string("The last setup run on this workstation did not end.") + kCrLf +
                        kCrLf + "Its changes have been taken back: the files in " + product +
                        " are as they were before it. You can run the setup again now.",
                    MsgIcon::kExclamation, MsgButtons::kOk, kFormCaption);
      return;
    case Settled::kFinished:
      ui.MessageBox(std::string("The last setup run on this workstation did not end.") + kCrLf +
                        kCrLf + "It had installed every file in " + product +
                        " and recorded the client number; its clean-up has now been finished.",
                    MsgIcon::kInformation, MsgButtons::kOk, kFormCaption);
      return;
    case Settled::kRefused:
      ui.NoteOutcome(Outcome::kEarlierRunNotUndone);
      ui.MessageBox(std::string("The last setup run on this workstation did not end, and the "
                                "record of its changes cannot be used.") +
                        kCrLf + kCrLf + refusal.substr(refusal.find_first_not_of("* ")),
                    MsgIcon::kError, MsgButtons::kOk, "ERRORS discovered");
      OpenRunLog();
      cmdCancel_Click();
      return;
    case Settled::kFailed:
      ui.NoteOutcome(Outcome::kEarlierRunNotUndone);
      ui.MessageBox(std::string("The last setup run on this workstation did not end, and its "
                                "changes to ") +
                        product + " could not all be taken back." + kCrLf + kCrLf +
                        "Please click 'Ok' for details and contact kov Systems Technical "
                        "Support." +
                        settings.SupportContactText,
                    MsgIcon::kError, MsgButtons::kOk, "ERRORS discovered");
      OpenRunLog();
      cmdCancel_Click();
      return;
  }
}

void FrmStep1::OpenRunLog() {
  if (!run_.ui.OpensDocuments()) return;
  // The log's path goes to the viewer as one argument, blanks and all.
  ShellAndWait(env::TextViewerCommand() + QuotedIfBlank(run_.log.PathOf(run_.settings.RunLogName)),
               kNormalFocus, false);
}

void FrmStep1::CenterForm() {
  Window& ui = run_.ui;
  Twips screen = ui.ScreenSize();
  Twips form = ui.WindowSize();
  ui.Move((screen.width - form.width) / 2, (screen.height - form.height) / 2);
}

void FrmStep1::cmdCancel_Click() {
  Form_Unload();
}

void FrmStep1::Form_Unload() {
  Remove_FTPSettings(run_);
  run_.ui.Unload();
  run_.ui.EndProcess();
}

void FrmStep1::cmdSubmit_Click() {
  Window& ui = run_.ui;
  const ProgramSettings& settings = run_.settings;
  const std::string state = UCase(ui.GetText(Control::kCmdSubmit));
  // Each press starts afresh: a cause noted before belongs to an attempt that is over.
  run_.cause.clear();

  if (state == "&SUBMIT") {
    const std::string global = ProductSettingsFile(GetQuillonAppPath(run_.app.folder));
    const std::string posted = Trim(ReadIniString(global, "Config", "CN"));
    if (!posted.empty()) {
      ui.NoteOutcome(Outcome::kAlreadySetUp);
      ui.MessageBox(
          "The initial setup for the Quillon update service has already been completed on this "
          "workstation for client id " +
              posted + "." + kCrLf + kCrLf + "Please launch Quillon as an administrator and run" +
              kCrLf + "'File', 'Administrator', followed by 'Tools', 'Quillon Update Service'.",
          MsgIcon::kExclamation, MsgButtons::kOk, kFormCaption);
      cmdCancel_Click();
      return;
    }
    const ServerStatus status = Get_ClientID_Info(run_, server_, invalidIdCount_);
    if (status == ServerStatus::kNotDone) {
      ui.SetFocus(Control::kTxtClientID);
    } else if (status == ServerStatus::kUnavailable) {
      cmdCancel_Click();
    } else {
      sUniqueCounter_ = GetResults(server_.ServerReply, "COUNTER");
      // The account shown is the one of this id: from here on the id stays as it is.
      confirmedClientId_ = Trim(ui.GetText(Control::kTxtClientID));
      ui.SetReadOnly(Control::kTxtClientID, true);
      ui.SetText(Control::kCmdSubmit, "&Ok");
      ui.SetText(Control::kTxtStatus,
                 "Click 'Ok' if the above information is correct, otherwise 'Cancel'");
      ui.Repaint(Control::kTxtStatus);
    }
  } else if (state == "&OK") {
    ui.SetText(Control::kTxtStatus, "");
    ui.Repaint(Control::kTxtStatus);
    ui.SetText(Control::kCmdSubmit, "&Start");
  } else if (state == "&START") {
    // The run records and posts the id whose account was confirmed, whatever else the box
    // may have come to hold.
    ui.SetText(Control::kTxtClientID, confirmedClientId_);
    ui.SetText(Control::kLblMessage, "");
    ui.SetEnabled(Control::kCmdSubmit, false);
    if (!ReadyToStart()) return;
    if (Run_Step1(run_, sUniqueCounter_)) {
      (void)Post_FullPath_Quillon(run_, server_, sUniqueCounter_);
      ui.SetText(Control::kTxtStatus, "Step 1 successful");
      ui.Repaint(Control::kTxtStatus);
      // Set up, whether or not the posting got through (it has told the person if not).
      ui.NoteOutcome(Outcome::kSetUp);
      ui.MessageBox(
          std::string("The initial setup for the Quillon update service has been completed.") +
              kCrLf + kCrLf + "Please launch Quillon as an administrator and run" + kCrLf +
              "'File', 'Administrator', followed by 'Tools', 'Quillon Update Service'. " + kCrLf +
              kCrLf + "In the future, you will only need to follow these menu selections" + kCrLf +
              "in order to run the update service.",
          MsgIcon::kInformation, MsgButtons::kOk, kFormCaption);
    } else {
      Remove_FTPSettings(run_);
      ui.NoteOutcome(Outcome::kSetupFailed);
      ui.SetText(Control::kTxtStatus,
                 "Problems occurred during step 1 - see " + settings.RunLogName + " for details");
      ui.Repaint(Control::kTxtStatus);
      ui.MessageBox(std::string("Problems were encountered during the update.") + run_.CauseLine() +
                        kCrLf + kCrLf +
                        "Please click 'Ok' for further details and contact kov Systems "
                        "Technical Support." +
                        settings.SupportContactText,
                    MsgIcon::kError, MsgButtons::kOk, "ERRORS discovered during update");
      OpenRunLog();
    }
    cmdCancel_Click();
  }
}

bool FrmStep1::ReadyToStart() {
  Window& ui = run_.ui;
  ShowStatus(run_, "Checking that nothing stands in the way of the setup ...");
  ui.SetBusy(true);
  std::vector<Blocker> warnings;
  const std::vector<Blocker> blockers = FindBlockers(run_, warnings);
  ui.SetBusy(false);
  if (!warnings.empty()) {
    for (const Blocker& w : warnings)
      run_.LogIfPossible("Warning: " + w.problem + ". " + w.remedy + ".");
    // Below the status line for the whole run; the details are in the log.
    ui.SetText(Control::kLblMessage,
               "Warning: other users can change the folders this setup works in - see " +
                   run_.settings.RunLogName + " for details");
    ui.Repaint(Control::kLblMessage);
  }
  if (blockers.empty()) return true;
  try {
    run_.Log("----- The setup cannot start (checked at " + run_.Now() + "); nothing was changed");
    for (const Blocker& b : blockers) run_.Log("** " + b.problem + ". " + b.remedy);
  } catch (const std::exception&) {
    // The message says it all; a log that cannot be written is one of its lines.
  }
  ui.NoteOutcome(Outcome::kBlocked);
  ui.SetText(Control::kTxtStatus, "The setup cannot start: " + std::to_string(blockers.size()) +
                                      (blockers.size() == 1 ? " problem" : " problems") +
                                      " to deal with first");
  ui.Repaint(Control::kTxtStatus);
  ui.MessageBox(BlockersMessage(blockers), MsgIcon::kExclamation, MsgButtons::kOk,
                "Setup cannot start");
  ui.SetEnabled(Control::kCmdSubmit, true);
  ui.SetFocus(Control::kCmdSubmit);
  return false;
}

void FrmStep1::txtClientID_GotFocus() {
  Window& ui = run_.ui;
  std::string text = ui.GetText(Control::kTxtClientID);
  if (!text.empty()) ui.SetSelection(Control::kTxtClientID, 0, static_cast<int>(text.size()));
}

void FrmStep1::txtClientID_KeyPress(int& KeyAscii) {
  KeyAscii = ClientIdTypedCharacter(KeyAscii);
}

}  // namespace ql
