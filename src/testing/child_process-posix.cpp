/*
 * Starts a child with posix_spawnp and follows it by process id, polling wait4 until it stops or
 * ends. The constructor turns each stream into a dup2 action for the child and keeps only this
 * process's pipe ends. Process::pid then tells the other methods whether there is still a child to
 * act on: Wait() sets it to -1. A child can be reaped only once, so an end that WaitUntilStopped()
 * sees is stored in Process::ended, where Wait() picks it up and the methods that send signals
 * find that the id is no longer the child's.
 */
#include "testing/child_process.h"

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
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace ql::testing {

namespace {

// The reason is taken from errno as it stands now, so code that holds an error number of its own
// must store it there first, as the constructor does.
std::runtime_error Failed(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// An inherited variable named in changes is dropped first and added back only with a value, so no
// name appears twice. With A=1 inherited, a change of A to "2" gives just A=2, and nullopt gives
// no A.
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

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged. The null at the end marks where argv or envp stops.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Descriptors this process opened for a child, closed when the start is over.
class Descriptors {
 public:
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  // Once the child has its copies, this process must let go of them: with the write end of a
  // stdout pipe still open here, FirstLine() would never see the end of the stream.
  ~Descriptors() {
    for (int fd : fds_) ::close(fd);
  }
  // Takes the result of an open call directly: a negative one throws before it is stored, so the
  // list holds open descriptors only.
  int Keep(int fd, const std::string& what) {
    if (fd < 0) throw Failed(what);
    fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// A pipe's two ends, both closed on exec.
void MakePipe(int fds[2]) {
  // The copies dup2 makes on 0, 1 and 2 do not carry the flag, so the child keeps those alone. If
  // it also inherited our end of its stdin pipe, CloseInput() would not let it read the end of its
  // input.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Failed("pipe");
}

}  // namespace

struct ChildProcess::Process {
  pid_t pid = -1;
  int input = -1;   // our end of a piped stdin
  int output = -1;  // our end of a piped stdout
  // How it ended, when WaitUntilStopped() saw the end first.
  std::optional<std::pair<int, rusage>> ended;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { CloseEnds(); }

  // Setting each end to -1 makes a second call do nothing; closing the same number twice could hit
  // a descriptor opened since.
  void CloseEnds() {
    for (int* fd : {&input, &output}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Redirects& io,
                           const EnvChanges& env)
    : process_(std::make_unique<Process>()), io_(io), start_(std::chrono::steady_clock::now()) {
  Descriptors forChild;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The loop below can throw, so the actions are released by a destructor on every way out.
  struct Guard {
    posix_spawn_file_actions_t* actions;
    ~Guard() { posix_spawn_file_actions_destroy(actions); }
  } guard{&actions};

  const Stream* streams[] = {&io_.in, &io_.out, &io_.err};
  // The index is the descriptor number in the child. The actions run in the order they are added,
  // so stdout is in place before stderr is made a copy of it.
  for (int target = 0; target < 3; ++target) {
    const Stream& s = *streams[target];
    int fd = -1;
    switch (s.kind) {
      case Stream::Kind::kNull:
        fd = forChild.Keep(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC),
                           "cannot open /dev/null");
        break;
      case Stream::Kind::kReadFile:
        fd = forChild.Keep(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC), "cannot open " + s.path);
        break;
      case Stream::Kind::kWriteFile:
        fd = forChild.Keep(::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                           "cannot open " + s.path);
        break;
      case Stream::Kind::kAppendFile:
        fd = forChild.Keep(::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644),
                           "cannot open " + s.path);
        break;
      case Stream::Kind::kPipe: {
        int ends[2];
        MakePipe(ends);
        // The child's end is read for stdin and written for the others.
        const int ours = target == 0 ? ends[1] : ends[0];
        fd = forChild.Keep(target == 0 ? ends[0] : ends[1], "pipe");
        // Our end outlives the constructor, so it goes to process_ and not to forChild; if a later
        // step throws, the destructor of Process closes it.
        if (target == 0) {
          process_->input = ours;
        } else if (target == 1) {
          process_->output = ours;
        } else {
          ::close(ours);
          throw std::runtime_error("a test cannot pipe a child's stderr");
        }
        break;
      }
      case Stream::Kind::kAsStdout:
        if (target != 2) throw std::runtime_error("only stderr can go where stdout goes");
        // Copies the child's own descriptor 1, so no file is opened here, and the continue skips
        // the general dup2 below, which would get fd -1.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        continue;
    }
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  }

  // posix_spawnp wants pointers to writable characters, so the const arguments are copied.
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = Environment(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(envStrings);
  // posix_spawnp takes a name with a slash as the path it is.
  const int rc =
      ::posix_spawnp(&process_->pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // posix_spawnp returns its error and need not set errno, and after a failure the pid it leaves
  // is unspecified. Both are put right before Failed() reads errno.
  if (rc != 0) {
    process_->pid = -1;
    process_->CloseEnds();
    errno = rc;
    throw Failed("cannot start " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  // A limit of zero puts the deadline at start_, which has passed, so Wait() here just reaps the
  // killed child, or takes the stored end, and leaves no zombie behind.
  if (process_->pid > 0) {
    // A child already reaped has no process id any more: another process may have it now.
    if (!process_->ended) ::kill(process_->pid, SIGKILL);
    (void)Wait(std::chrono::seconds(0));
  }
}

// Only sends the signal; Wait() must still collect the child. One that has exited but is not yet
// reaped is unaffected, and its exit code is still reported.
void ChildProcess::Kill() {
  if (process_->pid > 0 && !process_->ended) ::kill(process_->pid, SIGKILL);
}

unsigned long ChildProcess::Id() const {
  return process_->pid > 0 ? static_cast<unsigned long>(process_->pid) : 0;
}

std::vector<std::string> StopRequests() {
  return {"SIGTERM", "SIGINT", "SIGHUP"};
}

void ChildProcess::Request(const std::string& request) {
  const std::map<std::string, int> signals = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  auto it = signals.find(request);
  if (it == signals.end()) throw std::runtime_error("no such request: " + request);
  if (process_->pid <= 0 || process_->ended || ::kill(process_->pid, it->second) != 0) {
    throw Failed("cannot send " + request);
  }
}

std::optional<bool> ChildProcess::Dumpable() const {
  const std::string proc = "/proc/" + std::to_string(process_->pid);
  // "Max core file size        0                    0                    bytes"
  std::ifstream limits(proc + "/limits");
  std::string line;
  std::optional<std::string> core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) {
      // The label is 18 characters long. What follows starts with blanks, which >> skips, so the
      // first field read is the soft limit.
      std::istringstream fields(line.substr(18));
      std::string soft;
      fields >> soft;
      core = soft;
    }
  }
  if (!core) throw std::runtime_error("cannot read " + proc + "/limits");
  // Any other soft limit, "unlimited" included, allows a dump as far as the limit goes, and the
  // flag is not looked at.
  if (*core != "0") return true;
  // A process that is not dumpable has its /proc files owned by root.
  struct stat status {};
  if (::stat((proc + "/status").c_str(), &status) != 0) throw Failed("cannot look at " + proc);
  return ::geteuid() != 0 && status.st_uid == ::geteuid();
}

std::string ChildProcess::FirstLine(std::chrono::seconds limit) {
  if (process_->output < 0) throw std::runtime_error("the child's stdout is not a pipe");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    // The time left is worked out anew each round, so neither an interrupted poll nor a child that
    // writes slowly can stretch the limit. Less than a millisecond counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{process_->output, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // One byte at a time: nothing past the line is taken from the child.
    char c = 0;
    // A read of 0 bytes means the write end is closed; the part of the line received so far is
    // returned.
    if (::read(process_->output, &c, 1) != 1) break;
    line.push_back(c);
  }
  ::close(process_->output);
  // With the end marked closed, a second call throws instead of reading from a reused number.
  process_->output = -1;
  return line;
}

void ChildProcess::CloseInput() {
  if (process_->input >= 0) ::close(process_->input);
  process_->input = -1;
}

ChildResult ChildProcess::Wait(std::chrono::seconds limit) {
  ChildResult result;
  if (process_->pid <= 0) throw std::runtime_error("the child has been waited for already");
  // Counted from the child's start, not from this call: with a limit of 60 s, a call made 50 s
  // after the start waits about 10 s more.
  const auto deadline = start_ + limit;
  int status = 0;
  rusage usage{};
  if (process_->ended) std::tie(status, usage) = *process_->ended;
  while (!process_->ended) {
    // Asked before the deadline is checked, so a child that has already ended keeps its exit code
    // even when the limit is long past.
    pid_t done = ::wait4(process_->pid, &status, WNOHANG, &usage);
    if (done == process_->pid) break;
    if (done < 0 && errno != EINTR) throw Failed("wait4");
    // The kill is sent once; the loop then goes on until wait4 has reaped the child.
    if (!result.timedOut && std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      ::kill(process_->pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process_->pid = -1;
  result.elapsed = std::chrono::steady_clock::now() - start_;
  if (WIFEXITED(status) && !result.timedOut) result.exitCode = WEXITSTATUS(status);
  result.maxRssKiB = usage.ru_maxrss;
  CaptureOutput(result);
  return result;
}

// The limit runs from this call, and passing it leaves the child running.
bool ChildProcess::WaitUntilStopped(std::chrono::seconds limit) {
  if (process_->pid <= 0 || process_->ended) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    rusage usage{};
    // WUNTRACED makes wait4 report a stop as well as an end. A stop does not reap the child, so
    // its id stays valid.
    const pid_t done = ::wait4(process_->pid, &status, WNOHANG | WUNTRACED, &usage);
    if (done < 0 && errno != EINTR) throw Failed("wait4");
    if (done == process_->pid) {
      if (WIFSTOPPED(status)) return true;
      // wait4 has just reaped the child and will not report it again, so status and usage are kept
      // for Wait().
      process_->ended.emplace(status, usage);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ChildProcess::Continue() {
  if (process_->pid <= 0 || process_->ended || ::kill(process_->pid, SIGCONT) != 0) {
    throw Failed("cannot resume");
  }
}

// Linux keeps at most 15 bytes of a program's name in stat, so a longer name is cut the same way
// before comparing. The killed child is not reaped here; that is left to whoever waits for it.
bool KillChildProgram(const std::string& name) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  // /proc/<pid>/stat: "<pid> (<name>) <state> <parent pid> ..."
  const std::string comm = "(" + name.substr(0, 15) + ")";
  while (dirent* e = ::readdir(proc.get())) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, program, state;
    pid_t parent = 0;
    // The parent check leaves alone programs of the same name that this process did not start.
    if (stat >> pid >> program >> state >> parent && parent == ::getpid() && program == comm) {
      return ::kill(std::stoi(pid), SIGKILL) == 0;
    }
  }
  return false;
}

}  // namespace ql::testing
