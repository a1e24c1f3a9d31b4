#include "update_client/client_lookup.h"

#include <exception>

#include "common/qlglobal.h"
#include "common/session.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "update_client/server_request.h"

namespace ql {

namespace {

constexpr int kInvalidIdLimit = 5;

constexpr Control kAccountLabels[] = {Control::kLblCustomer, Control::kLblAddress,
                                      Control::kLblCity, Control::kLblStateZip, Control::kLblPhone};

void ClearAccountLabels(Window& ui) {
  for (Control c : kAccountLabels) ui.SetText(c, "");
}

// An empty client ID is refused before anything is sent.
bool HaveClientId(Session& session, std::string& clientId) {
  clientId = Trim(session.ui.GetText(Control::kTxtClientID));
  if (clientId.empty()) {
    session.ui.MessageBox("You must supply a client id before submitting", MsgIcon::kExclamation,
                          MsgButtons::kOk, kAppTitle);
    return false;
  }
  // The id goes into the product's settings file: one line of printable characters. (The
  // box takes nothing else; this holds for whatever else sets it.) UTF-8 may take up to
  // four bytes a character.
  if (HasControlCharacters(clientId) ||
      clientId.size() > static_cast<std::size_t>(4 * kClientIdMaxLength)) {
    session.ui.MessageBox(
        "A client id is at most " + std::to_string(kClientIdMaxLength) + " printable characters.",
        MsgIcon::kExclamation, MsgButtons::kOk, kAppTitle);
    return false;
  }
  return true;
}

// Values that go into a settings file must be one line of printable characters: a reply
// that breaks them is one the program cannot use.
bool ReplyUsable(Session& session, const std::string& reply) {
  if (!HasControlCharacters(GetResults(reply, "COUNTER"))) return true;
  session.ui.SetBusy(false);
  session.ui.MessageBox(
      std::string("The reply of the Quillon Update Service cannot be used: its installation "
                  "counter holds control characters.") +
          kCrLf + kCrLf + "Please try again later, or contact kov Systems Technical Support.",
      MsgIcon::kError, MsgButtons::kOk, "Communication Error:");
  return false;
}

void ShowServerError(Session& session, const std::string& reply, const std::string& leadIn) {
  session.ui.SetBusy(false);
  session.ui.MessageBox(leadIn + kCrLf + GetResults(reply, "REASON"), MsgIcon::kExclamation,
                        MsgButtons::kOk, "ERROR DETECTED:");
}

}  // namespace

int Get_ClientID_Info(Session& session, UpdateServer& server, int& InvalidIdCount) {
  int status = kStatusNotDone;
  Window& ui = session.ui;
  try {
    std::string clientId;
    if (!HaveClientId(session, clientId)) return kStatusNotDone;
    ApplyInternetAccess(session, server.inet);
    if (!SendServerRequest(session, server, RequestUrl(session, 1, {clientId}))) {
      return kStatusNotDone;
    }
    const std::string& reply = server.ServerReply;

    if (GetResults(reply, "ERROR") == "TRUE") {
      ClearAccountLabels(ui);
      ShowServerError(session, reply, "The following problem was detected:");
      return kStatusNotDone;
    }
    if (Check_Available(session, reply) == kStatusUnavailable) {
      ui.SetBusy(false);
      return kStatusUnavailable;
    }
    if (GetResults(reply, "STATUS") == kInvalidIdText) {
      ClearAccountLabels(ui);
      ui.SetBusy(false);
      ui.MessageBox(std::string("Invalid client id entered.") + kCrLf + kCrLf + "Please try again.",
                    MsgIcon::kExclamation, MsgButtons::kOk, "Validating client id");
      if (++InvalidIdCount >= kInvalidIdLimit) session.EndProcess();
      return kStatusNotDone;
    }

    if (!ReplyUsable(session, reply)) {
      ClearAccountLabels(ui);
      return kStatusNotDone;
    }
    ui.SetText(Control::kLblCustomer, GetResults(reply, "NAME"));
    ui.SetText(Control::kLblAddress, GetResults(reply, "ADDRESS"));
    ui.SetText(Control::kLblCity, GetResults(reply, "CITY"));
    ui.SetText(Control::kLblStateZip, GetResults(reply, "STATE"));
    const std::string zip = GetResults(reply, "ZIP");
    if (!IsBlank(zip)) {
      ui.SetText(Control::kLblStateZip, ui.GetText(Control::kLblStateZip) + ", " + zip);
    }
    ui.SetText(Control::kLblPhone, GetResults(reply, "PHONE"));
    status = kStatusDone;
    ui.SetBusy(false);
  } catch (const std::exception&) {
    ReportError(ui);
  }
  return status;
}

int Post_FullPath_Quillon(Session& session, UpdateServer& server,
                          const std::string& sUniqueCounter) {
  int status = kStatusNotDone;
  ProgramSettings& s = session.settings;
  try {
    std::string clientId;
    if (!HaveClientId(session, clientId)) return kStatusNotDone;
    if (s.ProductInstallPath.empty()) s.ProductInstallPath = GetQuillonAppPath(session.app.folder);
    const std::string url = RequestUrl(
        session, 4, {clientId, s.ProductFolderName, sUniqueCounter, s.ProductInstallPath});
    if (!SendServerRequest(session, server, url)) return kStatusNotDone;
    const std::string& reply = server.ServerReply;

    if (Trim(GetResults(reply, "ERROR")) == "TRUE") {
      ShowServerError(session, reply, "The following error was detected:");
      return kStatusNotDone;
    }
    if (Check_Available(session, reply) == kStatusUnavailable) {
      session.ui.SetBusy(false);
      return kStatusUnavailable;
    }
    status = kStatusDone;
    session.ui.SetBusy(false);
  } catch (const std::exception&) {
    ReportError(session.ui);
  }
  return status;
}

}  // namespace ql
