#include "wizard/frm_step1.h"

#include <exception>

#include "checks/check_required.h"
#include "common/qlglobal.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "platform/env.h"
#include "setup/kovftp_settings.h"
#include "setup/shell_and_wait.h"

namespace ql {

namespace {

const char* const kCrLf = "\r\n";

}  // namespace

FrmStep1::FrmStep1(Window& ui, const Clock& clock, AppInfo app)
    : session_(ui, clock, std::move(app)) {}

template <typename Handler>
void FrmStep1::Guard(Handler handler) {
  try {
    handler();
  } catch (const std::exception&) {
    // Nothing the handlers expect ends here: tell the person and close in order, so that
    // the FTP account leaves the settings file on the way out.
    ReportError(session_.ui);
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
  Window& ui = session_.ui;
  ProgramSettings& settings = session_.settings;
  for (Control label : {Control::kLblCustomer, Control::kLblAddress, Control::kLblCity,
                        Control::kLblStateZip, Control::kLblPhone, Control::kLblMessage}) {
    ui.SetText(label, "");
  }
  invalidIdCount_ = 0;
  CenterForm();
  settings.ProgramFolder = WithTrailingSep(session_.app.folder);
  InitProgramSettings(session_);

  ui.SetText(Control::kLblMessage, std::string("Update the following folder:") + kCrLf +
                                       GetQuillonAppPath(session_.app.folder));
  if (!IsBlank(settings.InetAccessType)) {
    ui.SetText(Control::kLblMessage, ui.GetText(Control::kLblMessage) + kCrLf + kCrLf +
                                         "AccessType=" + settings.InetAccessType);
    if (UCase(settings.InetAccessType) == "ICNAMEDPROXY") {
      ui.SetText(Control::kLblMessage,
                 ui.GetText(Control::kLblMessage) + kCrLf + "ProxyHTTP=" + settings.InetProxyHttp);
    }
  }

  (void)Check_KOVFTP_INI(session_, settings.ProgramFolder + "KOVFTP.INI");
  if (!Check_Required(session_, settings.ProgramFolder + settings.RequiredListName,
                      settings.RunLogName)) {
    ui.MessageBox(std::string("One or more required files are missing or out of date!") + kCrLf +
                      kCrLf + "Please click 'Ok' for details.",
                  MsgIcon::kError, MsgButtons::kOk, "ERRORS discovered");
    ShellAndWait(env::TextViewerCommand() + session_.log.PathOf(settings.RunLogName), kNormalFocus,
                 false);
    cmdCancel_Click();
  }
}

void FrmStep1::CenterForm() {
  Window& ui = session_.ui;
  Twips screen = ui.ScreenSize();
  Twips form = ui.WindowSize();
  ui.Move((screen.width - form.width) / 2, (screen.height - form.height) / 2);
}

void FrmStep1::cmdCancel_Click() {
  Form_Unload();
}

void FrmStep1::Form_Unload() {
  Remove_FTPSettings(session_);
  session_.ui.Unload();
  session_.ui.EndProcess();
}

void FrmStep1::cmdSubmit_Click() {
  Window& ui = session_.ui;
  const std::string state = UCase(ui.GetText(Control::kCmdSubmit));
  if (state == "&OK") {
    ui.SetText(Control::kTxtStatus, "");
    ui.Repaint(Control::kTxtStatus);
    ui.SetText(Control::kCmdSubmit, "&Start");
  }
}

void FrmStep1::txtClientID_GotFocus() {
  Window& ui = session_.ui;
  std::string text = ui.GetText(Control::kTxtClientID);
  if (!text.empty()) ui.SetSelection(Control::kTxtClientID, 0, static_cast<int>(text.size()));
}

void FrmStep1::txtClientID_KeyPress(int& KeyAscii) {
  KeyAscii = UCaseChar(KeyAscii);
}

}  // namespace ql
