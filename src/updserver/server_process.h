// The real qlupdate-server program for component tests: a serving process on a loopback
// port it picks itself, and single runs of its subcommands with their output captured.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ql::updserver::testing {

/// The program the build made.
[[nodiscard]] std::string ServerProgram();

struct RunResult {
  std::optional<int> exitCode;  // nullopt: ended by a signal
  std::string out;
  std::string err;
};

/// Runs the program with args to its end; its output goes through files in folder.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& folder);

/// "qlupdate-server serve --db dbFile --port 0" (plus extra), started and waited for
/// until it says where it listens. Killed when the object goes, if still running.
class ServerProcess {
 public:
  ServerProcess(const std::string& dbFile, const std::string& folder,
                const std::vector<std::string>& extra = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] int port() const { return port_; }

  /// Sends the signal and waits; the exit code (nullopt when a signal ended it).
  std::optional<int> Stop(int signal = SIGTERM);

  /// What it wrote to stderr so far.
  [[nodiscard]] std::string Errors() const;

 private:
  pid_t pid_ = -1;
  std::string host_;
  int port_ = 0;
  std::string errPath_;
};

}  // namespace ql::updserver::testing
