// The conversation with the update server: request URLs, the exchange with its retry
// question, and the tagged replies.
#pragma once

#include <string>
#include <vector>

#include "platform/http.h"

namespace ql {

struct RunContext;

/// The connection to the update server and its last reply.
struct ServerConnection {
  explicit ServerConnection(HttpClient& client) : inet(client) {}
  HttpClient& inet;
  std::string ServerReply;
};

/// How a request to the update server ended. The numbers are those the service has always
/// given these outcomes.
enum class ServerStatus {
  kDone = 0,          // the server answered and the answer was used
  kNotDone = 1,       // nothing came of it (the user has been told why)
  kUnavailable = 99,  // the service is closed (the user has been told)
};

/// The argument percent-encoded (%XX, upper-case hex), except letters, digits and
/// - . _ ~ / \ : which stay as they are.
[[nodiscard]] std::string EncodeRequestArgument(const std::string& argument);

/// UpdateServerUrl + "/scripts/qlwebupdater.EXE?" + number + ";arg" for each argument.
[[nodiscard]] std::string RequestUrl(const RunContext& run, int number,
                                     const std::vector<std::string>& arguments);

/// Fetches the URL into ServerReply with the busy pointer; on a failure asks Retry or
/// Cancel. True when a non-blank reply is in ServerReply (the busy pointer stays); false
/// when the user cancelled or the reply was blank (the user has been told).
bool SendServerRequest(RunContext& run, ServerConnection& server, const std::string& url);

/// Tells the user that the server gave no usable answer.
void Unable_Connect_MsgBox(RunContext& run);

/// The text between the first <Tag> and the first </Tag... of the reply; "" when there
/// is none. Never fails.
[[nodiscard]] std::string GetResults(const std::string& EchoReponse, const std::string& Tag);

/// kUnavailable after telling the user when the reply says the service is closed, else
/// kDone.
[[nodiscard]] ServerStatus Check_Available(RunContext& run, const std::string& EchoResponse);

/// Applies the internet-access choice of the settings to the client.
void ApplyInternetAccess(RunContext& run, HttpClient& inet);

}  // namespace ql
