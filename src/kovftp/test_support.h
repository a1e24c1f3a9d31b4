// Real processes for kovftp's tests and benchmark: the FTP server of tools/ftpserver.py on
// a loopback port, and child programs run with their output captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql::kovftp::testing {

/// tools/ftpserver.py serving root as user/password on 127.0.0.1, on a port it picks.
/// Killed when the object goes; its stderr (the server's log) goes to logPath.
class FtpServerProcess {
 public:
  FtpServerProcess(const std::string& root, const std::string& user, const std::string& password,
                   const std::string& logPath, const std::vector<std::string>& extra = {});
  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;
  ~FtpServerProcess();

  [[nodiscard]] int port() const { return port_; }
  /// What the server has logged so far.
  [[nodiscard]] std::string Log() const;

  /// Stops the server; its port then refuses connections.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdinPipe_ = -1;
  int port_ = 0;
  std::string logPath_;
};

/// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
[[nodiscard]] int UnusedPort();

struct ChildResult {
  std::optional<int> exitCode;  // nullopt: killed by a signal or by the time limit
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::duration<double> elapsed{};
  long maxRssKiB = 0;
};

/// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// A started child whose stdout and stderr go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& outPath,
        const std::string& errPath);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Waits for the end, killing the child after limit.
  ChildResult Wait(std::chrono::seconds limit);

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  std::chrono::steady_clock::time_point start_;
};

/// Runs a program to its end (or kills it after limit) with its output captured in files
/// in folder.
ChildResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
                const std::string& folder, std::chrono::seconds limit = std::chrono::seconds(120));

/// Bytes that look random and hold every byte value, CR and LF included, so that any
/// change on the way shows.
[[nodiscard]] std::string TestBytes(std::size_t size, unsigned seed);

/// The whole file; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path);

void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace ql::kovftp::testing
