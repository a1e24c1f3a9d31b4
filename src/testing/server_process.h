// The real qlupdate-server program for component tests: a serving process on a loopback
// port it picks itself, and single runs of its subcommands with their output captured. One
// implementation per platform (server_process-posix.cpp, server_process-win32.cpp): the server is
// a Linux program, which a Windows test program under Wine starts through
// testing/unix_host.h.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::reference_server::testing {

/// The program the build made.
[[nodiscard]] std::string ServerProgram();

/// The name the server knows a file of the test by, for its arguments: the path itself on
/// POSIX, the file's Linux name under Wine.
[[nodiscard]] std::string ServerFileName(const std::string& path);

struct RunResult {
  std::optional<int> exitCode;  // nullopt: ended by a signal
  std::string out;
  std::string err;
};

/// The lines of a program's output, without their line ends.
[[nodiscard]] std::vector<std::string> Lines(const std::string& text);

/// Checks a run that refused its command line or its work: the exit code, a first line of
/// stderr that starts with errorStart, then nothing more but, after a mistake in the call
/// (exit code 2), the usage; nothing on stdout.
void ExpectOneLineError(const RunResult& r, int exitCode, const std::string& errorStart);

/// The option that names a store to the program: {"--database", store} for a PostgreSQL
/// address (postgresql://...), {"--db", store} for a file.
[[nodiscard]] std::vector<std::string> StoreOption(const std::string& store);

/// Makes the store (init) and adds the account AB-1, "Acme Ltd", through the program's own
/// commands; a failure fails the test (check HasFatalFailure()).
void MakeStoreWithAcme(const std::string& store, const std::string& folder);

/// Runs the program with args to its end; its output goes through files in folder.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& folder);

/// "qlupdate-server serve STORE --port 0" (plus extra), started and waited for until it says
/// where it listens; dbFile is a file or a PostgreSQL address (StoreOption). Killed when the
/// object goes, if still running.
class ServerProcess {
 public:
  ServerProcess(const std::string& dbFile, const std::string& folder,
                const std::vector<std::string>& extra = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] int port() const { return port_; }

  /// Sends the signal and waits; the exit code (nullopt when a signal ended it). Under Wine
  /// the signal is always SIGTERM and the exit code is not known (nullopt).
  std::optional<int> Stop(int signal = SIGTERM);

  /// What it wrote to stderr so far.
  [[nodiscard]] std::string Errors() const;

 private:
  struct Process;  // the platform's hold on the server
  std::unique_ptr<Process> process_;
  std::string host_;
  int port_ = 0;
  std::string errPath_;
};

}  // namespace ql::reference_server::testing
