// Looking the client account up on the update server (request 1).
#pragma once

#include <string>

namespace ql {

struct RunContext;
struct ServerConnection;
enum class ServerStatus;

/// The account-status value of a client ID the server does not know.
inline constexpr const char* kInvalidIdText = "INVALID";

/// Asks the update server for the account of the client ID in the client ID box and shows
/// it in the five account labels. kDone: shown, waiting for confirmation; kNotDone: nothing
/// to confirm (the user has been told why); kUnavailable: the service is not available. The
/// fifth client ID the server does not know in a run ends the process at once
/// (RunContext::EndProcess).
[[nodiscard]] ServerStatus Get_ClientID_Info(RunContext& run, ServerConnection& server,
                                             int& InvalidIdCount);

/// Reports the product's installation folder to the update server (request 4) with the
/// installation counter. kDone: posted; kNotDone: not posted (the user has been told);
/// kUnavailable: the service is not available.
[[nodiscard]] ServerStatus Post_FullPath_Quillon(RunContext& run, ServerConnection& server,
                                                 const std::string& sUniqueCounter);

}  // namespace ql
