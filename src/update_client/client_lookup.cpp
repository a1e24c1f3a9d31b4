/*
 * Sends the update server requests about the client ID typed in the window and turns each reply
 * into a status, labels and messages. Both requests take the same path: check the ID, build the
 * address, send, then read tagged values out of server.ServerReply, looking for a refusal by the
 * server before asking whether the service is available. A std::exception on the way is caught and
 * reported to the user, so the caller gets a status instead.
 */
#include "update_client/client_lookup.h"

#include <exception>

#include "formats/text.h"
#include "run/client_id.h"
#include "run/qlglobal.h"
#include "run/run_context.h"
#include "run/vbshare.h"
#include "update_client/server_request.h"

namespace ql {

namespace {

// The count lives with the caller and a successful lookup does not reset it, so the five need not
// come in a row.
constexpr int kInvalidIdLimit = 5;

constexpr Control kAccountLabels[] = {Control::kLblCustomer, Control::kLblAddress,
                                      Control::kLblCity, Control::kLblStateZip, Control::kLblPhone};

void ClearAccountLabels(Window& ui) {
  for (Control c : kAccountLabels) ui.SetText(c, "");
}

// An empty client ID is refused before anything is sent.
bool HaveClientId(RunContext& run, std::string& clientId) {
  // Trimmed first, so an ID of blanks counts as empty, and "  AB-1 " is sent as "AB-1".
  clientId = Trim(run.ui.GetText(Control::kTxtClientID));
  if (clientId.empty()) {
    run.ui.MessageBox("You must supply a client id before submitting", MsgIcon::kExclamation,
                      MsgButtons::kOk, kAppTitle);
    return false;
  }
  // The id goes into the product's settings file: one line of printable characters.
  if (!ClientIdUsable(clientId)) {
    run.ui.MessageBox(
        "A client id is at most " + std::to_string(kClientIdMaxLength) + " printable characters.",
        MsgIcon::kExclamation, MsgButtons::kOk, kAppTitle);
    return false;
  }
  return true;
}

// Values that go into a settings file must be one line of printable characters: a reply
// that breaks them is one the program cannot use.
bool ReplyUsable(RunContext& run, const std::string& reply) {
  // Only the counter is checked: the lookup puts the other values into labels and a log line, not
  // into a settings file. A reply without a COUNTER passes.
  if (!HasControlCharacters(GetResults(reply, "COUNTER"))) return true;
  run.LogIfPossible(
      "** The update server's reply cannot be used: its COUNTER holds control "
      "characters");
  // Busy goes off first, so that the message does not appear over a window still marked busy.
  run.ui.SetBusy(false);
  run.ui.NoteOutcome(Outcome::kServerRefused);
  run.ui.MessageBox(
      std::string("The reply of the Quillon Update Service cannot be used: its installation "
                  "counter holds control characters.") +
          kCrLf + kCrLf + "Please try again later, or contact kov Systems Technical Support.",
      MsgIcon::kError, MsgButtons::kOk, "Communication Error:");
  return false;
}

void ShowServerError(RunContext& run, const std::string& reply, const std::string& leadIn) {
  run.LogIfPossible("** The update server refused the request: " + GetResults(reply, "REASON"));
  run.ui.SetBusy(false);
  run.ui.NoteOutcome(Outcome::kServerRefused);
  run.ui.MessageBox(leadIn + kCrLf + GetResults(reply, "REASON"), MsgIcon::kExclamation,
                    MsgButtons::kOk, "ERROR DETECTED:");
}

}  // namespace

ServerStatus Get_ClientID_Info(RunContext& run, ServerConnection& server, int& InvalidIdCount) {
  ServerStatus status = ServerStatus::kNotDone;
  Window& ui = run.ui;
  try {
    std::string clientId;
    if (!HaveClientId(run, clientId)) return ServerStatus::kNotDone;
    ApplyInternetAccess(run, server.inet);
    if (!SendServerRequest(run, server, RequestUrl(run, 1, {clientId}))) {
      return ServerStatus::kNotDone;
    }
    const std::string& reply = server.ServerReply;

    // Compared as it stands, so " TRUE" is no error here, while the posting below trims the value.
    // It comes first because an error reply may carry an AVAILABLE value too, and the reason is
    // what the user should see.
    if (GetResults(reply, "ERROR") == "TRUE") {
      ClearAccountLabels(ui);
      ShowServerError(run, reply, "The following problem was detected:");
      return ServerStatus::kNotDone;
    }
    if (Check_Available(run, reply) == ServerStatus::kUnavailable) {
      ui.SetBusy(false);
      return ServerStatus::kUnavailable;
    }
    if (GetResults(reply, "STATUS") == kInvalidIdText) {
      run.LogIfPossible("** The update server does not know client id " + clientId);
      ClearAccountLabels(ui);
      ui.SetBusy(false);
      ui.NoteOutcome(Outcome::kInvalidClientId);
      ui.MessageBox(std::string("Invalid client id entered.") + kCrLf + kCrLf + "Please try again.",
                    MsgIcon::kExclamation, MsgButtons::kOk, "Validating client id");
      // Counted after the message, so the user still sees the fifth one. With InvalidIdCount at 4
      // the increment gives 5, and the process ends.
      if (++InvalidIdCount >= kInvalidIdLimit) run.EndProcess();
      return ServerStatus::kNotDone;
    }

    // Checked before the first label is set, so a refused reply leaves no part of an account on
    // display.
    if (!ReplyUsable(run, reply)) {
      ClearAccountLabels(ui);
      return ServerStatus::kNotDone;
    }
    ui.SetText(Control::kLblCustomer, GetResults(reply, "NAME"));
    ui.SetText(Control::kLblAddress, GetResults(reply, "ADDRESS"));
    ui.SetText(Control::kLblCity, GetResults(reply, "CITY"));
    ui.SetText(Control::kLblStateZip, GetResults(reply, "STATE"));
    const std::string zip = GetResults(reply, "ZIP");
    // The label already holds the state. A blank ZIP adds nothing, not even the comma: "OR" and
    // "97201" give "OR, 97201", and "OR" with a blank ZIP stays "OR".
    if (!IsBlank(zip)) {
      ui.SetText(Control::kLblStateZip, ui.GetText(Control::kLblStateZip) + ", " + zip);
    }
    ui.SetText(Control::kLblPhone, GetResults(reply, "PHONE"));
    run.LogIfPossible("- client id " + clientId + " is the account of " +
                      GetResults(reply, "NAME"));
    // Set once the labels are filled: an exception before this point leaves kNotDone.
    status = ServerStatus::kDone;
    ui.SetBusy(false);
  } catch (const std::exception&) {
    ReportError(ui);
  }
  return status;
}

ServerStatus Post_FullPath_Quillon(RunContext& run, ServerConnection& server,
                                   const std::string& sUniqueCounter) {
  ServerStatus status = ServerStatus::kNotDone;
  ProgramSettings& s = run.settings;
  try {
    std::string clientId;
    if (!HaveClientId(run, clientId)) return ServerStatus::kNotDone;
    // Looked up once and kept in the settings, so later posts of the run send the same folder even
    // if the location file changes.
    if (s.ProductInstallPath.empty()) s.ProductInstallPath = GetQuillonAppPath(run.app.folder);
    const std::string url =
        RequestUrl(run, 4, {clientId, s.ProductFolderName, sUniqueCounter, s.ProductInstallPath});
    if (!SendServerRequest(run, server, url)) return ServerStatus::kNotDone;
    const std::string& reply = server.ServerReply;

    if (Trim(GetResults(reply, "ERROR")) == "TRUE") {
      ShowServerError(run, reply, "The following error was detected:");
      return ServerStatus::kNotDone;
    }
    if (Check_Available(run, reply) == ServerStatus::kUnavailable) {
      run.ui.SetBusy(false);
      return ServerStatus::kUnavailable;
    }
    status = ServerStatus::kDone;
    run.ui.SetBusy(false);
  } catch (const std::exception&) {
    ReportError(run.ui);
  }
  return status;
}

}  // namespace ql
