/*
 * Builds request URLs for the update server, fetches them and picks tagged values out of the
 * replies. A request starts with RequestUrl, which joins the configured address, a number and the
 * encoded arguments; SendServerRequest then fetches it, asks the person about retries and leaves
 * the text in ServerReply. GetResults and Check_Available work on that text afterwards. The reason
 * for a failure is kept in run.cause, and credentials are hidden before an address reaches it or
 * the log.
 */
#include "update_client/server_request.h"

#include "formats/credentials.h"
#include "formats/text.h"
#include "run/run_context.h"
#include "run/vbshare.h"

namespace ql {

namespace {

// Semicolon, percent sign and blank are not in this set, so an argument cannot be taken for two.
// Slash, backslash and colon are, which keeps folder paths readable in the request.
bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '\\' || c == ':';
}

// The scheme, host and port of the URL: where a request went, without what it asked.
std::string ServerOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = url.find_first_of("/?", scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, path);
}

// Whitespace of any kind counts: a reply of line breaks is as empty as one of spaces.
bool IsBlankReply(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

}  // namespace

std::string EncodeRequestArgument(const std::string& argument) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : argument) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex. As
    // unsigned, 0xE9 gives "%E9".
    unsigned char c = static_cast<unsigned char>(ch);
    if (KeptAsIs(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The number follows the question mark and each argument a semicolon: 2 with "AB-1" and "a b" ends
// in "?2;AB-1;a%20b". An empty argument still gets its semicolon, so the ones behind it keep their
// positions.
std::string RequestUrl(const RunContext& run, int number,
                       const std::vector<std::string>& arguments) {
  std::string url =
      run.settings.UpdateServerUrl + "/scripts/qlwebupdater.EXE?" + std::to_string(number);
  for (const std::string& a : arguments) url += ";" + EncodeRequestArgument(a);
  return url;
}

// SendServerRequest fills run.cause before both of its calls, so that the reason is known when the
// message is built.
void Unable_Connect_MsgBox(RunContext& run) {
  run.ui.SetBusy(false);
  run.ui.NoteOutcome(Outcome::kServerUnreachable);
  run.ui.MessageBox("Unable to connect to the " + run.settings.ServiceTitle + run.CauseLine() +
                        kCrLf +
                        "Verify that your internet connection is working before trying "
                        "again later" +
                        kCrLf + "If it continues to be a problem please contact " + kCrLf +
                        run.settings.SupportContactText,
                    MsgIcon::kError, MsgButtons::kOk, "Communication Error:");
}

// Returns true only with a reply that is not blank in server.ServerReply. Each failed fetch asks
// the person, without a limit on retries; a blank reply is not retried.
bool SendServerRequest(RunContext& run, ServerConnection& server, const std::string& url) {
  // Drops the reason left by an earlier request.
  run.cause.clear();
  for (;;) {
    run.ui.SetBusy(true);
    // Cleared on each try, so that after a failure no caller reads the reply to an older request.
    server.ServerReply.clear();
    run.LogIfPossible("Asking the update server: " + HideCredentials(url));
    FetchResult fetched = server.inet.OpenURL(url);
    if (fetched.ok) {
      server.ServerReply = std::move(fetched.text);
      break;
    }
    // An address or a proxy with a password in it never shows it.
    run.cause = HideCredentials(ServerOf(url) + ": " + fetched.error);
    run.LogIfPossible("** No reply from the update server at " + run.cause);
    run.ui.SetBusy(false);
    MsgAnswer answer = run.ui.MessageBox(
        "Unable to communicate with the " + run.settings.ServiceTitle + run.CauseLine() + kCrLf +
            "This might be due to a firewall blocking the connection." + kCrLf + kCrLf +
            "Do you wish to retry?",
        MsgIcon::kQuestion, MsgButtons::kRetryCancel, "Communication Error");
    if (answer != MsgAnswer::kRetry) {
      Unable_Connect_MsgBox(run);
      return false;
    }
  }
  if (IsBlankReply(server.ServerReply)) {
    run.cause = HideCredentials(ServerOf(url)) + ": the reply is empty";
    run.LogIfPossible("** No usable reply from the update server at " + run.cause);
    Unable_Connect_MsgBox(run);
    return false;
  }
  run.LogIfPossible("- the update server answered (" + std::to_string(server.ServerReply.size()) +
                    " bytes)");
  return true;
}

// Returns the text between the tags, or an empty string when the closing tag is missing or nothing
// lies between them. For "<COUNTER>12</COUNTER>" the head is "<COUNTER>12" with 11 characters and
// open is 1, so the count is 11 - 1 - 7 - 1 = 2 and the last two characters, "12", are returned.
std::string GetResults(const std::string& EchoReponse, const std::string& Tag) {
  std::size_t close = EchoReponse.find("</" + Tag);
  if (close == std::string::npos) return "";
  const std::string head = EchoReponse.substr(0, close);
  std::size_t found = head.find("<" + Tag + ">");
  // Positions count from 1, and 0 means "not found", as the count below expects.
  const long long open = found == std::string::npos ? 0 : static_cast<long long>(found) + 1;
  const long long count =
      static_cast<long long>(head.size()) - open - static_cast<long long>(Tag.size()) - 1;
  // Also keeps a negative count from becoming a huge size in the cast below.
  if (count <= 0) return "";
  return head.substr(head.size() - static_cast<std::size_t>(count));
}

ServerStatus Check_Available(RunContext& run, const std::string& EchoResponse) {
  // Only the exact text FALSE means unavailable; a reply without the tag counts as available.
  if (GetResults(EchoResponse, "AVAILABLE") != "FALSE") return ServerStatus::kDone;
  run.LogIfPossible("** The update server says the service is not available");
  run.ui.SetBusy(false);
  run.ui.NoteOutcome(Outcome::kServiceUnavailable);
  run.ui.MessageBox("The " + run.settings.ServiceTitle + kCrLf +
                        "is currently not available, please check back later.",
                    MsgIcon::kExclamation, MsgButtons::kOk, "Service Not Available");
  return ServerStatus::kUnavailable;
}

void ApplyInternetAccess(RunContext& run, HttpClient& inet) {
  const ProgramSettings& s = run.settings;
  // Without a configured type the client keeps the access it already has.
  if (s.InetAccessType.empty()) return;
  const std::string upper = UCase(s.InetAccessType);
  if (upper == "ICUSEDEFAULT") inet.SetAccessType(AccessType::kDefault);
  if (upper == "ICDIRECT") inet.SetAccessType(AccessType::kDirect);
  if (upper == "ICNAMEDPROXY") {
    inet.SetAccessType(AccessType::kNamedProxy);
    inet.SetProxy(s.InetProxyHttp);
  }
}

}  // namespace ql
