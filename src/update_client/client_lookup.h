// Looking the client account up on the update server (request 1).
#pragma once

#include <string>

namespace ql {

struct RunContext;
struct ServerConnection;

/// The account-status value of a client ID the server does not know.
inline constexpr const char* kInvalidIdText = "INVALID";

/// Asks the update server for the account of the client ID in the client ID box and shows
/// it in the five account labels. 0: shown, waiting for confirmation; 1: nothing to confirm
/// (the user has been told why); 99: the service is not available. The fifth client ID the
/// server does not know in a run ends the process at once (RunContext::EndProcess).
int Get_ClientID_Info(RunContext& run, ServerConnection& server, int& InvalidIdCount);

/// Reports the product's installation folder to the update server (request 4) with the
/// installation counter. 0: posted; 1: not posted (the user has been told); 99: the
/// service is not available.
int Post_FullPath_Quillon(RunContext& run, ServerConnection& server,
                          const std::string& sUniqueCounter);

}  // namespace ql
