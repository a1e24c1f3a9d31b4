#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/app_error.h"
#include "platform/command_line.h"
#include "platform/fs.h"
#include "platform/process.h"

extern char** environ;

namespace ql::process {

namespace {

// A line that names an existing file as a whole is that program, blanks and all; anything
// else is split into words as a Windows program would split it.
std::vector<std::string> ArgumentsOf(const std::string& line) {
  struct stat st {};
  std::string whole = fs::Resolve(line);
  if (!line.empty() && ::stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {whole};
  std::vector<std::string> words = SplitCommandLine(line);
  if (!words.empty() && words[0].find('/') != std::string::npos) {
    words[0] = fs::Resolve(words[0]);
  }
  return words;
}

// Spawns the words as a program; returns the child's pid, or the error number negated.
pid_t Spawn(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return -ENOENT;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return rc == 0 ? pid : -rc;
}

std::optional<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// The program RunAndWait waits for, and the termination signal the process got, if any:
// read and written by a signal handler, so lock-free atomics.
std::atomic<pid_t> g_waitedFor{0};
std::atomic<int> g_terminating{0};
static_assert(decltype(g_waitedFor)::is_always_lock_free);
static_assert(decltype(g_terminating)::is_always_lock_free);

}  // namespace

std::optional<int> RunAndWait(const std::string& commandLine) {
  if (g_terminating.load() != 0) return std::nullopt;
  pid_t pid = Spawn(ArgumentsOf(commandLine));
  if (pid < 0) return std::nullopt;
  g_waitedFor.store(pid);
  // A signal that came between the check above and now has found no program to pass to.
  if (const int signal = g_terminating.load(); signal != 0) ::kill(pid, signal);
  std::optional<int> result = Wait(pid);
  g_waitedFor.store(0);
  return result;
}

void PassTerminationSignal(int signal) {
  g_terminating.store(signal);
  const pid_t pid = g_waitedFor.load();
  if (pid > 0) ::kill(pid, signal);
}

void StartDetached(const std::string& commandLine) {
  std::vector<std::string> words = ArgumentsOf(commandLine);
  pid_t pid = Spawn(words);
  if (pid < 0) throw SystemError(-pid, words.empty() ? commandLine : words[0]);
  // The program goes on without it; a small reaper keeps it from lingering as a zombie.
  std::thread([pid] { Wait(pid); }).detach();
}

}  // namespace ql::process
