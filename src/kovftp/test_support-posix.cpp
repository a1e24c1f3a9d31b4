/*
 * Runs helper programs for tests on a POSIX system: an FTP server script, and child programs whose
 * output goes to files. Both start through Spawn, which throws when the program cannot be started,
 * and both keep a pid that goes back to -1 once the process has been reaped. The server's
 * constructor returns only after the server has reported its port. A Child runs on its own until
 * Wait collects its result or the destructor kills it.
 */
#include "kovftp/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

#ifndef KOVFTP_SERVER_SCRIPT
#error "KOVFTP_SERVER_SCRIPT must name tools/ftpserver.py"
#endif
#ifndef KOVFTP_PYTHON
#error "KOVFTP_PYTHON must name the Python interpreter"
#endif

namespace ql::kovftp::testing {

// libcurl asks for the extended data connections, makes a text download's line ends the
// system's own, takes TLS when offered and breaks off a silent transfer itself.
const ClientTraits kClient = {"EPSV", "EPRT", "\n", true, true};

struct FtpServerProcess::Process {
  pid_t pid = -1;
  int stdinPipe = -1;  // the server ends when this closes
};

struct Child::Process {
  pid_t pid = -1;
};

namespace {

std::runtime_error Failed(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Variables named in changes are left out of the copy and then added with their new value. A
// change without a value therefore removes the variable.
std::vector<std::string> Environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged. The null at the end is what posix_spawn needs to find the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Spawns argv with stdin, stdout and stderr taken from the given descriptors.
pid_t Spawn(std::vector<std::string> argv, const EnvChanges& changes, int in, int out, int err) {
  std::vector<std::string> env = Environment(changes);
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so the child keeps 0, 1 and 2 while the
  // O_CLOEXEC originals close.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, and Failed reads errno.
    errno = rc;
    throw Failed("cannot start " + argv[0]);
  }
  return pid;
}

int OpenForChild(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw Failed("cannot open " + path);
  return fd;
}

}  // namespace

FtpServerProcess::FtpServerProcess(const std::string& root, const std::string& user,
                                   const std::string& password, const std::string& logPath,
                                   const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), logPath_(logPath) {
  std::vector<std::string> argv = {
      KOVFTP_PYTHON, KOVFTP_SERVER_SCRIPT, "--root", root,     "--user",
      user,          "--password",         password, "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());

  // The server ends when its stdin closes, so it cannot outlive a test that crashes.
  int inPipe[2];
  int outPipe[2];
  // With O_CLOEXEC the server does not inherit the write end of its own stdin pipe, nor do
  // children started later. A stray copy would keep that stdin open after this process has gone.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
    throw Failed("pipe");
  }
  int log = OpenForChild(logPath, O_WRONLY | O_CREAT | O_TRUNC);
  try {
    process_->pid = Spawn(argv, {}, inPipe[0], outPipe[1], log);
  } catch (...) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], log}) ::close(fd);
    throw;
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(log);
  // Held open, with nothing written to it, for as long as the server should run.
  process_->stdinPipe = inPipe[1];

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Gathers output until there is a whole line, the server closes its stdout or 30 seconds have
  // passed. Polling 200 ms at a time lets the deadline be noticed while the server is silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{outPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(outPipe[0]);
  // "PORT 40123" and its newline give 40123, since stoi stops at the first character that is not a
  // digit. With any other line port_ fails the check below.
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  if (port_ <= 0) {
    std::string log_text = Log();
    // A constructor that throws does not get its destructor run, so the server has to be stopped
    // here.
    Stop();
    throw std::runtime_error("the FTP server did not start: " + line + log_text);
  }
}

FtpServerProcess::~FtpServerProcess() {
  Stop();
}

// May be called again: the pid and the pipe are set to -1 once dealt with, so the destructor has
// nothing left to do after an earlier call.
void FtpServerProcess::Stop() {
  if (process_->pid > 0) {
    ::kill(process_->pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, and giving up then would leave the server unreaped.
    while (::waitpid(process_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    process_->pid = -1;
  }
  if (process_->stdinPipe >= 0) {
    ::close(process_->stdinPipe);
    process_->stdinPipe = -1;
  }
}

std::string FtpServerProcess::Log() const {
  return ReadFile(logPath_).value_or("");
}

// Kills the first direct child whose program name matches, and returns false when there is none or
// the signal cannot be sent. The kernel keeps only 15 characters of a name, so the name sought is
// cut to the same length.
bool KillChildProgram(const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  // /proc/<pid>/stat: "<pid> (<name>) <state> <parent pid> ..."
  const std::string comm = "(" + name.substr(0, 15) + ")";
  while (dirent* e = ::readdir(proc.get())) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, program, state;
    pid_t parent = 0;
    if (stat >> pid >> program >> state >> parent && parent == ::getpid() && program == comm) {
      return ::kill(std::stoi(pid), SIGKILL) == 0;
    }
  }
  return false;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env,
             const std::string& outPath, const std::string& errPath)
    : process_(std::make_unique<Process>()),
      outPath_(outPath),
      errPath_(errPath),
      start_(std::chrono::steady_clock::now()) {
  int in = OpenForChild("/dev/null", O_RDONLY);
  int out = OpenForChild(outPath, O_WRONLY | O_CREAT | O_TRUNC);
  int err = OpenForChild(errPath, O_WRONLY | O_CREAT | O_TRUNC);
  try {
    process_->pid = Spawn(argv, env, in, out, err);
  } catch (...) {
    for (int fd : {in, out, err}) ::close(fd);
    throw;
  }
  // The child has its own copies by now.
  for (int fd : {in, out, err}) ::close(fd);
}

Child::~Child() {
  // Wait sets the pid to -1, so a child that has been collected is not signalled again.
  if (process_->pid > 0) {
    ::kill(process_->pid, SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
}

void Child::Kill() {
  // The check matters beyond tidiness: kill with a pid of -1 would signal every process this one
  // may signal.
  if (process_->pid > 0) ::kill(process_->pid, SIGKILL);
}

unsigned long Child::Id() const {
  return process_->pid > 0 ? static_cast<unsigned long>(process_->pid) : 0;
}

std::vector<std::string> StopRequests() {
  return {"SIGTERM", "SIGINT", "SIGHUP"};
}

void Child::Request(const std::string& request) {
  const std::map<std::string, int> signals = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  auto it = signals.find(request);
  if (it == signals.end()) throw std::runtime_error("no such request: " + request);
  if (process_->pid <= 0 || ::kill(process_->pid, it->second) != 0) {
    throw Failed("cannot send " + request);
  }
}

// Answers from two signs. A soft core limit other than 0 gives true at once; with a limit of 0 the
// owner of the process's /proc files decides. Root owns them in either case when the test itself
// runs as root, so the answer is then false.
std::optional<bool> Child::Dumpable() const {
  const std::string proc = "/proc/" + std::to_string(process_->pid);
  // "Max core file size        0                    0                    bytes"
  std::ifstream limits(proc + "/limits");
  std::string line;
  std::optional<std::string> core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      // 18 is the length of "Max core file size"; the first field after it is the soft limit.
      std::istringstream fields(line.substr(18));
      std::string soft;
      fields >> soft;
      core = soft;
    }
  }
  if (!core) throw std::runtime_error("cannot read " + proc + "/limits");
  if (*core != "0") return true;
  // A process that is not dumpable has its /proc files owned by root.
  struct stat status {};
  if (::stat((proc + "/status").c_str(), &status) != 0) throw Failed("cannot look at " + proc);
  return ::geteuid() != 0 && status.st_uid == ::geteuid();
}

// Polls every 5 ms until the child has ended, and kills it when the limit runs out. The limit
// counts from the start of the child, not from this call. Call it once per child, as the pid is
// gone afterwards.
ChildResult Child::Wait(std::chrono::seconds limit) {
  ChildResult result;
  auto deadline = start_ + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    // wait4 also reports the resources of this one child, which is where the peak memory comes
    // from.
    pid_t done = ::wait4(process_->pid, &status, WNOHANG, &usage);
    if (done == process_->pid) break;
    if (done < 0 && errno != EINTR) throw Failed("wait4");
    // The loop goes on after the kill so that the child is still reaped; timedOut keeps the signal
    // from being sent again.
    if (!result.timedOut && std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      ::kill(process_->pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process_->pid = -1;
  result.elapsed = std::chrono::steady_clock::now() - start_;
  // A child ended by a signal or by the time limit has no exit code of its own, so the field keeps
  // its initial value.
  if (WIFEXITED(status) && !result.timedOut) result.exitCode = WEXITSTATUS(status);
  result.maxRssKiB = usage.ru_maxrss;
  // Read after the child has ended, so that its last output is included.
  result.out = ReadFile(outPath_).value_or("");
  result.err = ReadFile(errPath_).value_or("");
  return result;
}

}  // namespace ql::kovftp::testing
