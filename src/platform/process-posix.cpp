#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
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
// With actions, the child's standard streams are set up by them.
pid_t Spawn(const std::vector<std::string>& words,
            const posix_spawn_file_actions_t* actions = nullptr) {
  if (words.empty() || words[0].empty()) return -ENOENT;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
  return rc == 0 ? pid : -rc;
}

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

std::optional<Captured> RunWithInput(const std::string& commandLine, const std::string& input) {
  if (g_terminating.load() != 0) return std::nullopt;
  // The input goes through a socket pair: a program that ends without reading it all makes
  // a send fail (MSG_NOSIGNAL), where a pipe would kill this program with SIGPIPE.
  int inPair[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return std::nullopt;
  Fd inOurs(inPair[0]);
  Fd inTheirs(inPair[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd outOurs(outPipe[0]);
  Fd outTheirs(outPipe[1]);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  // dup2 clears close-on-exec on the copies: the child keeps fds 0 and 1 only.
  ::posix_spawn_file_actions_adddup2(&actions, inTheirs.get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, outTheirs.get(), 1);
  pid_t pid = Spawn(ArgumentsOf(commandLine), &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return std::nullopt;
  g_waitedFor.store(pid);
  if (const int signal = g_terminating.load(); signal != 0) ::kill(pid, signal);
  inTheirs.Close();
  outTheirs.Close();

  // The input is written from a thread of its own while the output is read here, so that
  // neither side waits for the other however much each has to say.
  std::thread writer([&inOurs, &input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n =
          ::send(inOurs.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(inOurs.get(), SHUT_WR);
  });
  Captured captured;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(outOurs.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.output.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  std::optional<int> code = Wait(pid);
  g_waitedFor.store(0);
  if (!code) return std::nullopt;
  captured.exitCode = *code;
  return captured;
}

std::string ReadStandardInput() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool WriteStandardOutput(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(1, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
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
