// The update server's answers, without HTTP: the setup wizard asks for a client's account
// with "1;ID" and reports an installation with "4;ID;FOLDER;COUNTER;PATH", both in the query
// of /scripts/qlwebupdater.EXE. Replies are tags <TAG>value</TAG> one after another, which
// is all the wizard's parser understands: no header, no escaping.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "reference_server/account_store.h"

namespace ql::reference_server {

/// The query of a request target ("/path?query"): everything after the first "?", exactly
/// as sent; "" without one.
[[nodiscard]] std::string_view QueryOfTarget(std::string_view target);

/// True when the text can stand as the value of a tag in a reply: the reply format has no
/// escapes, so a "<", ">", CR or LF would let it end the tag and add others of its own.
[[nodiscard]] bool FitsInTag(std::string_view text);

/// What is wrong with an account that is to be added, for the operator; "" when nothing:
/// every field must fit in a tag and hold no control character (the wizard could not show
/// it), and the id must in addition hold no ";" (which separates a request's arguments).
[[nodiscard]] std::string AccountProblem(const Account& account);

/// Why the wizard could never send this id, for the operator; "" when it can. The wizard
/// sends what its box holds: 1 to 32 printable characters, letters as capitals, trimmed.
/// Only ASCII is taken here: a workstation sends other characters in its own code page,
/// which would not match what the operator typed.
[[nodiscard]] std::string ClientIdProblem(std::string_view id);

/// Whether a (decoded) request path names the updater script. The wizard's address came
/// from a Windows server, so letter case does not matter.
[[nodiscard]] bool IsUpdaterPath(std::string_view path);

/// "%XX" (hex digits of either case) becomes that byte. Everything else stays as written,
/// "+" and a "%" not followed by two hex digits included.
[[nodiscard]] std::string PercentDecode(std::string_view text);

/// The query split at every ";" (empty pieces kept), then each piece decoded, so that an
/// encoded ";" stays inside its argument. The first piece is the request number.
[[nodiscard]] std::vector<std::string> SplitQuery(std::string_view rawQuery);

/// "2024-05-01T09:30:00Z".
[[nodiscard]] std::string UtcTimestamp(std::chrono::system_clock::time_point when);

/// What the server knows about a request besides its query.
struct RequestContext {
  std::string remoteAddress;
  std::string receivedUtc;
};

/// The reply to one request, given its raw query. Records a reported installation in the
/// store. Throws StoreError when the database fails; a request it cannot make sense of gets
/// an <ERROR> reply instead.
[[nodiscard]] std::string HandleRequest(std::string_view rawQuery, AccountStore& store,
                                        const RequestContext& context);

}  // namespace ql::reference_server
