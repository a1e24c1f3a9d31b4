// For Windows test programs that run under Wine: the Linux programs the tests talk to (the
// FTP server, the reference update server, a proxy) started from the Windows side through
// tools/unix_host.py, and the names Wine gives a file on either side.
// Windows only (unix_host-win32.cpp); the Linux programs run only when the tests run under
// Wine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback.h"

namespace ql::testing::wine {

/// The Linux name of a file named by its Windows path, and the other way round. Throw
/// std::runtime_error outside Wine.
[[nodiscard]] std::string UnixPath(const std::string& windowsPath);
[[nodiscard]] std::string WindowsPath(const std::string& unixPath);

/// A command line that the C runtime splits back into argv.
[[nodiscard]] std::string CommandLine(const std::vector<std::string>& argv);

/// Owns a socket: the connection to the host script.
class Socket {
 public:
  Socket() = default;
  explicit Socket(loopback::Socket s) : s_(s) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, loopback::kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, loopback::kNoSocket);
    }
    return *this;
  }
  ~Socket() { Reset(); }

  [[nodiscard]] loopback::Socket get() const { return s_; }
  [[nodiscard]] bool ok() const { return s_ != loopback::kNoSocket; }
  void Reset() { loopback::Close(std::exchange(s_, loopback::kNoSocket)); }

 private:
  loopback::Socket s_ = loopback::kNoSocket;
};

/// A Linux program served by tools/unix_host.py: started with its stderr appended to errPath
/// and its stdout to outPath, or to a connection to this object when outPath is empty. It is
/// ended (SIGTERM) when the object stops or goes, or when the test program dies. Paths are
/// Windows paths; argv[0] is a Linux path. Throws std::runtime_error when it cannot start.
class UnixProcess {
 public:
  UnixProcess(const std::vector<std::string>& argv, const std::string& outPath,
              const std::string& errPath);
  UnixProcess(const UnixProcess&) = delete;
  UnixProcess& operator=(const UnixProcess&) = delete;
  ~UnixProcess() { Stop(); }

  /// The first line the program writes on stdout, without its line end; nullopt when the
  /// program ends, or the time passes, first.
  [[nodiscard]] std::optional<std::string> FirstLine(std::chrono::seconds limit);

  /// Ends the program and waits until it has gone (at most limit).
  void Stop(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  Socket line_;
  std::string pending_;
};

/// Runs a Linux program to its end with stdin from the null device and stdout and stderr
/// into files (Windows paths); its exit code, nullopt when a signal or the limit ended it.
std::optional<int> RunUnixProgram(const std::vector<std::string>& argv, const std::string& outPath,
                                  const std::string& errPath,
                                  std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace ql::testing::wine
