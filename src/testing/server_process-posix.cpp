/*
 * Runs the server program for tests, either once to its end with RunProgram or as a background
 * process owned by ServerProcess. The constructor starts the server on a port the system picks and
 * waits for its first line of output, from which it takes host_ and port_. Stop sends a signal,
 * collects the exit code and gives up the process; the error output goes to a file, so Errors can
 * still read it afterwards.
 */
#include "testing/server_process.h"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testing/child_process.h"

namespace ql::reference_server::testing {

namespace {

// Only there so that a broken server fails the test instead of hanging it.
constexpr std::chrono::seconds kStartGuard{60};
// A run of a subcommand or a stop is waited for this long before the program is killed.
constexpr std::chrono::hours kRunGuard{1};

using ql::testing::ChildProcess;
using ql::testing::Redirects;
using ql::testing::Stream;

std::string UniqueName(const std::string& folder, const char* what) {
  // Atomic and shared by all runs of this test program, so no two calls give the same name, even
  // from several threads.
  static std::atomic<int> next = 0;
  return folder + "/run" + std::to_string(next++) + "." + what;
}

}  // namespace

std::string ServerProgram() {
  return QLUPDATE_SERVER_PATH;
}

std::string ServerFileName(const std::string& path) {
  return path;
}

struct ServerProcess::Process {
  std::optional<ChildProcess> server;
};

RunResult RunProgram(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv{ServerProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv, {}, UniqueName(folder, "out"), UniqueName(folder, "err"));
  ql::testing::ChildResult done = child.Wait(kRunGuard);
  return RunResult{done.exitCode, done.out, done.err};
}

ServerProcess::ServerProcess(const std::string& dbFile, const std::string& folder,
                             const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), errPath_(UniqueName(folder, "server.err")) {
  std::vector<std::string> argv{ServerProgram(), "serve"};
  for (const std::string& arg : StoreOption(dbFile)) argv.push_back(arg);
  // Port 0 lets the system choose a free port, so servers running side by side do not collide.
  argv.insert(argv.end(), {"--port", "0"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_->server.emplace(argv,
                           Redirects{Stream::Null(), Stream::Pipe(), Stream::WriteFile(errPath_)});
  // The server writes nothing more to stdout; closing our end cannot hurt it.
  const std::string line = process_->server->FirstLine(kStartGuard);
  const std::string prefix = "LISTENING ";
  auto colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || line.back() != '\n') {
    process_->server.reset();
    throw std::runtime_error("the server did not start: \"" + line + "\" " + Errors());
  }
  host_ = line.substr(prefix.size(), colon - prefix.size());
  port_ = std::stoi(line.substr(colon + 1));
}

ServerProcess::~ServerProcess() = default;

std::optional<int> ServerProcess::Stop(int signal) {
  // A second call, or one after the process was given up, returns nullopt and sends no signal.
  if (!process_->server) return std::nullopt;
  ::kill(static_cast<pid_t>(process_->server->Id()), signal);
  std::optional<int> code = process_->server->Wait(kRunGuard).exitCode;
  // Given up only after Wait has delivered the exit code.
  process_->server.reset();
  return code;
}

std::string ServerProcess::Errors() const {
  std::ifstream in(errPath_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ql::reference_server::testing
