// One FTP connection that moves single files. The libcurl implementation is in
// ftp_client-curl.cpp, the Windows one on WinINet in ftp_client-wininet.cpp. What to do when
// a file fails (retries, resuming, the .part file) is decided in transfer.cpp, not here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovftp/secret.h"

namespace ql::kovftp {

/// Where downloaded bytes go. False stops the transfer; error() then says why.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const char* data, std::size_t size) = 0;
  [[nodiscard]] virtual std::string error() const = 0;
};

/// Where uploaded bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Fills up to size bytes; returns how many, 0 at the end or on failure (failed() and
  /// error() then say so and why).
  virtual std::size_t Read(char* data, std::size_t size) = 0;
  [[nodiscard]] virtual bool failed() const = 0;
  [[nodiscard]] virtual std::string error() const = 0;
};

/// Called while a file moves: bytes of the whole file done so far, and its size when the
/// server told it (else 0). Returning false cancels the transfer. The libcurl client also
/// calls it every tenth of a second or so while nothing moves, so that the caller can end a
/// transfer that has stalled or been asked to stop; the WinINet client calls it between its
/// reads and writes only, and ends a read or write that hangs by itself (stallTimeout).
using ProgressFn = std::function<bool(std::int64_t done, std::int64_t total)>;

/// How a failed transfer should be treated by the caller.
enum class Failure {
  kNone,         // the file moved completely
  kTransient,    // worth another attempt, resuming where it stopped
  kRestart,      // worth another attempt, but only from the first byte
  kUnreachable,  // the server could not be reached; if that persists, so will the others
  kStalled,      // nothing moved for too long; worth another attempt, resuming, but if that
                 // persists the server will do the same with the others
  kFileFinal,    // this file cannot be moved (not on the server, refused); others may
  kRunFinal,     // nothing will work in this run (login refused, no TLS where it is
                 // required, a certificate that does not check out, cancelled, bad setting)
};

struct TransferResult {
  Failure failure = Failure::kNone;
  std::string message;  // why it failed, in the library's words; never holds the password

  [[nodiscard]] bool ok() const { return failure == Failure::kNone; }
};

struct ClientOptions {
  std::string user;
  Secret password;  // the client keeps it only where the FTP library needs it for logins
  bool passive = true;
  bool binary = true;
  std::string proxy;  // "" = no proxy, whatever the environment says
  std::chrono::seconds connectTimeout{20};
  std::chrono::seconds stallTimeout{30};  // no byte moving for this long ends a transfer
  std::chrono::seconds responseTimeout{60};
  bool trace = false;  // protocol trace on stderr, with the password hidden
  std::string caFile;  // "" = the system's certificates only
  // TLS with a server certificate that checks out, or no login at all: the account is never
  // sent unprotected. Without it TLS is used when the server offers it.
  bool requireTls = false;
};

class FtpClient {
 public:
  virtual ~FtpClient() = default;

  /// Fetches the file at url from byte offset on (0 = the whole file) into sink.
  virtual TransferResult Download(const std::string& url, std::int64_t offset, ByteSink& sink,
                                  const ProgressFn& progress) = 0;

  /// Asks the size of the file at url (SIZE), moving nothing; size stays empty when the
  /// server does not tell it. A file the server does not have fails (kFileFinal), and so do
  /// a refused login (kRunFinal) and a server that cannot be reached (kUnreachable).
  virtual TransferResult Size(const std::string& url, std::optional<std::int64_t>& size) = 0;

  /// Stores size bytes from source at url, replacing what is there.
  virtual TransferResult Upload(const std::string& url, ByteSource& source, std::int64_t size,
                                const ProgressFn& progress) = 0;
};

/// The client of this platform. It takes the password out of options: once the FTP library
/// has what it needs for its logins, the client overwrites its copy (libcurl keeps its own
/// for as long as the client lives) or keeps it only encrypted (WinINet, which is handed the
/// password at each login). Throws std::runtime_error when it cannot be set up.
[[nodiscard]] std::unique_ptr<FtpClient> MakeFtpClient(ClientOptions options);

/// The path this platform's client asks the server for when given url, its escapes decoded;
/// nullopt when the client cannot take the URL apart.
[[nodiscard]] std::optional<std::string> ServerPathOf(const std::string& url);

}  // namespace ql::kovftp
