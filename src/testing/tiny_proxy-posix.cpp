#include "testing/tiny_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace ql::testing {

struct TinyProxy::Process {
  pid_t pid = -1;
};

TinyProxy::ProcessHandle TinyProxy::Start(const std::string& conf, const std::string& log) {
  std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "tinyproxy", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
  return ProcessHandle(new Process{pid});
}

void TinyProxy::Stopper::operator()(Process* process) const {
  ::kill(process->pid, SIGTERM);
  int status = 0;
  ::waitpid(process->pid, &status, 0);
  delete process;
}

}  // namespace ql::testing
