// What kovftp is asked to do: the one argument "SECTION;SCRIPT;GET[;DIGESTS]" (or PUT, or
// CHECK), the FTP settings of that section of kovftp.ini and those given on standard input,
// the script of local;remote lines, and the FTP addresses built from them. Nothing here
// touches the network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovftp/pace.h"
#include "kovftp/secret.h"

namespace ql::kovftp {

/// A mistake in how the program was called or set up; main turns it into exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// kCheck moves nothing but what the script names a local file for: it logs in and asks the
// size of every other file.
enum class Direction { kGet, kPut, kCheck };

struct Invocation {
  std::string section;
  std::string script;
  Direction direction = Direction::kGet;
  // Where the digest report of a download goes (a line with the SHA-256 and size of each
  // file that arrives); "" when nobody asked for one, and then nothing is hashed.
  std::string digests;
};

/// The program's arguments as one line: a caller that goes through a shell may have had
/// the argument split at its blanks, so the words are joined again with single blanks.
[[nodiscard]] std::string JoinArguments(const std::vector<std::string>& args);

/// Parses "SECTION;SCRIPT;GET", "SECTION;SCRIPT;GET;DIGESTS", "SECTION;SCRIPT;PUT" or
/// "SECTION;SCRIPT;CHECK" (in any letter case; blanks around the fields are ignored). A fourth
/// field must name a file and goes with GET only. Throws UsageError naming what is wrong.
[[nodiscard]] Invocation ParseInvocation(const std::string& line);

struct FtpSettings {
  std::string server;
  std::string user;
  Secret password;  // moves on to the FTP client, which is the only one to keep it
  std::string destDir;
  bool passive = true;
  bool binary = true;
  std::string proxy;
  int port = 21;
  std::string caFile;       // certificates to trust beside the system's, for a private CA
  bool requireTls = false;  // no login without TLS and a server certificate that checks out
  PaceLimits pace;          // when a file is too slow to go on with
};

/// The settings of one section of kovftp.ini. Throws UsageError when the file cannot be
/// read, the section has no FTPServer, or FTPPortNo or one of the limits (FTPStallSeconds,
/// FTPMinRateBytes, FTPMinRateSeconds) is not a number it may be. The password never
/// appears in a message.
[[nodiscard]] FtpSettings LoadSettings(const std::string& iniPath, const std::string& section,
                                       const std::map<std::string, std::string>& given = {});

/// The settings given as "KEY=VALUE" lines (CR LF or LF; blank lines skipped), which take the
/// place of the section's: how a caller hands over an account it must not write into a file
/// or onto a command line. Consumes the text (overwritten, as it may hold the password).
/// Throws UsageError naming a line that is no such pair or a key kovftp.ini does not have;
/// the value never appears in a message.
[[nodiscard]] std::map<std::string, std::string> ParseGivenSettings(std::string&& text);

/// The port of FTPPortNo: "" is 21; anything but a decimal number from 1 to 65535 throws
/// UsageError.
[[nodiscard]] int ParsePort(const std::string& text);

/// A whole number of key from min to max; "" is fallback. Anything else throws UsageError
/// naming the key, the text and the range.
[[nodiscard]] std::int64_t ParseCount(const std::string& key, const std::string& text,
                                      std::int64_t min, std::int64_t max, std::int64_t fallback);

struct ScriptLine {
  std::string local;
  std::string remote;
  std::optional<std::int64_t> maxSize;  // the most bytes the file may have; unset: no limit
};

/// The lines of a script: "local;remote" or "local;remote;most bytes", ended by CR LF or LF,
/// blank lines skipped. With localOptional (a check) the local name may be empty: that file
/// is only asked after.
/// Throws UsageError naming the first line that is not of that form.
[[nodiscard]] std::vector<ScriptLine> ParseScript(const std::string& text,
                                                  bool localOptional = false);

/// The server-side path of a remote name below the settings' folder: backslashes become
/// slashes and exactly one slash joins the parts ("\VAZ22\STEP1" + "/A.EXE" gives
/// "/VAZ22/STEP1/A.EXE").
[[nodiscard]] std::string RemotePath(const std::string& destDir, const std::string& remote);

/// ftp://server:port/path, with the path's bytes escaped where a URL needs it. The
/// account never goes into the URL.
[[nodiscard]] std::string FtpUrl(const std::string& server, int port, const std::string& path);

}  // namespace ql::kovftp
