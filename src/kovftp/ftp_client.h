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
/// server told it (else 0). Returning false cancels the transfer.
using ProgressFn = std::function<bool(std::int64_t done, std::int64_t total)>;

/// How a failed transfer should be treated by the caller.
enum class Failure {
  kNone,         // the file moved completely
  kTransient,    // worth another attempt, resuming where it stopped
  kRestart,      // worth another attempt, but only from the first byte
  kUnreachable,  // the server could not be reached; if that persists, so will the others
  kFileFinal,    // this file cannot be moved (not on the server, refused); others may
  kRunFinal,     // nothing will work in this run (login refused, cancelled, bad setting)
};

struct TransferResult {
  Failure failure = Failure::kNone;
  std::string message;  // why it failed, in the library's words; never holds the password

  [[nodiscard]] bool ok() const { return failure == Failure::kNone; }
};

struct ClientOptions {
  std::string user;
  std::string password;
  bool passive = true;
  bool binary = true;
  std::string proxy;  // "" = no proxy, whatever the environment says
  std::chrono::seconds connectTimeout{20};
  std::chrono::seconds stallTimeout{60};  // no byte moving for this long ends a transfer
  std::chrono::seconds responseTimeout{60};
  bool trace = false;  // protocol trace on stderr, with the password hidden
  std::string caFile;  // "" = the system's certificates only
};

class FtpClient {
 public:
  virtual ~FtpClient() = default;

  /// Fetches the file at url from byte offset on (0 = the whole file) into sink.
  virtual TransferResult Download(const std::string& url, std::int64_t offset, ByteSink& sink,
                                  const ProgressFn& progress) = 0;

  /// Stores size bytes from source at url, replacing what is there.
  virtual TransferResult Upload(const std::string& url, ByteSource& source, std::int64_t size,
                                const ProgressFn& progress) = 0;
};

/// The client of this platform. Throws std::runtime_error when it cannot be set up.
[[nodiscard]] std::unique_ptr<FtpClient> MakeFtpClient(const ClientOptions& options);

/// The path this platform's client asks the server for when given url, its escapes decoded;
/// nullopt when the client cannot take the URL apart.
[[nodiscard]] std::optional<std::string> ServerPathOf(const std::string& url);

}  // namespace ql::kovftp
