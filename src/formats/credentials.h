// Passwords kept out of what the programs say: messages, the run log, traces. A password is
// hidden where it stands (an address's user information, an FTP PASS command, a password=
// keyword), never by looking for its letters elsewhere: hiding every place where they
// happen to occur would show them to whoever reads the result.
#pragma once

#include <string>

namespace ql {

/// What hides a password: "****".
inline constexpr const char* kHiddenPassword = "****";

/// The text with each password it carries in a known place replaced by "****": in an
/// address's user information ("ftp://user:****@host/"), after the FTP command PASS (to the
/// end of its line), and as the value of a password= keyword (a URL's query, a database's
/// connection string). Everything else stays as it is.
[[nodiscard]] std::string HideCredentials(std::string text);

/// One address that may come without a scheme ("user:pw@proxy:3128", as a proxy is often
/// given): its password hidden as HideCredentials does, the rest as it was.
[[nodiscard]] std::string HideAddressCredentials(const std::string& address);

}  // namespace ql
