#include "testing/server_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ql::updserver::testing {

namespace {

// Only there so that a broken server fails the test instead of hanging it.
constexpr int kStartGuardMs = 60000;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// posix_spawn with stdout going to outFd and stderr to errPath.
pid_t Spawn(const std::vector<std::string>& args, int outFd, const std::string& errPath) {
  std::vector<std::string> all{ServerProgram()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + all[0] + ": " + std::strerror(rc));
  return pid;
}

std::optional<int> WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::string UniqueName(const std::string& folder, const char* what) {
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
  pid_t pid = -1;
};

RunResult RunProgram(const std::vector<std::string>& args, const std::string& folder) {
  std::string outPath = UniqueName(folder, "out");
  std::string errPath = UniqueName(folder, "err");
  int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) throw std::runtime_error("cannot create " + outPath);
  pid_t pid = Spawn(args, outFd, errPath);
  close(outFd);
  RunResult result;
  result.exitCode = WaitFor(pid);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}

ServerProcess::ServerProcess(const std::string& dbFile, const std::string& folder,
                             const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), errPath_(UniqueName(folder, "server.err")) {
  std::vector<std::string> args{"serve", "--db", dbFile, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  process_->pid = Spawn(args, fds[1], errPath_);
  close(fds[1]);

  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, kStartGuardMs) <= 0 || read(fds[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  // The server writes nothing more; closing our end cannot hurt it.
  close(fds[0]);
  const std::string prefix = "LISTENING ";
  auto colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos || line.back() != '\n') {
    kill(process_->pid, SIGKILL);
    WaitFor(process_->pid);
    process_->pid = -1;
    throw std::runtime_error("the server did not start: \"" + line + "\" " + Errors());
  }
  host_ = line.substr(prefix.size(), colon - prefix.size());
  port_ = std::stoi(line.substr(colon + 1));
}

ServerProcess::~ServerProcess() {
  if (process_->pid > 0) {
    kill(process_->pid, SIGKILL);
    WaitFor(process_->pid);
  }
}

std::optional<int> ServerProcess::Stop(int signal) {
  if (process_->pid <= 0) return std::nullopt;
  kill(process_->pid, signal);
  auto code = WaitFor(process_->pid);
  process_->pid = -1;
  return code;
}

std::string ServerProcess::Errors() const {
  return ReadWhole(errPath_);
}

}  // namespace ql::updserver::testing
