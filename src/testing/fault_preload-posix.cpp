// libqlfault.so: a test-only preload that makes a program fail, stop or die at an exact
// file-system call, so that tests can put a fault at every position of a run without timing
// anything. Loaded with LD_PRELOAD; it acts only when the environment says so:
//
//   QL_FAULT_PROGRAM  the program to act in (its short name); others pass straight through
//   QL_FAULT_PATHS    colon-separated folder or file paths: only calls on paths below them
//                     count
//   QL_FAULT_RECORD   a file that gets one line per counted call: "<n> <call> <path> <data>"
//                     (data: the start of what a write writes)
//   QL_FAULT_DO       count        only record
//                     kill-before  SIGKILL just before counted call QL_FAULT_AT
//                     kill-after   SIGKILL just after it
//                     stop-before  SIGSTOP just before it (the test resumes it with SIGCONT)
//                     enospc, eio  from that call on, every counted call that writes fails
//                                  with that error, as a full or failing disk would
//                     no-sync      fsync and fdatasync return at once, having done nothing
//                                  (the benchmark's measure of what flushing costs)
//   QL_FAULT_AT       the 1-based position of the counted call
//
// Counted calls: open for writing, write, pwrite, copy_file_range, link, rename, unlink,
// chmod, mkdir, fsync, fdatasync.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char* program_invocation_short_name;

namespace {

enum class Action { kNone, kCount, kKillBefore, kKillAfter, kStopBefore, kFail, kNoSync };

struct Config {
  bool loaded = false;
  Action action = Action::kNone;
  int error = 0;
  long at = 0;
  std::string paths;  // ":"-separated
  std::string record;
};

Config& Settings() {
  static Config config;
  if (!config.loaded) {
    config.loaded = true;
    const char* program = std::getenv("QL_FAULT_PROGRAM");
    const char* what = std::getenv("QL_FAULT_DO");
    if (program == nullptr || what == nullptr ||
        std::strcmp(program, program_invocation_short_name) != 0) {
      return config;
    }
    const std::string action = what;
    if (action == "count") config.action = Action::kCount;
    if (action == "kill-before") config.action = Action::kKillBefore;
    if (action == "kill-after") config.action = Action::kKillAfter;
    if (action == "stop-before") config.action = Action::kStopBefore;
    if (action == "enospc") config.action = Action::kFail, config.error = ENOSPC;
    if (action == "eio") config.action = Action::kFail, config.error = EIO;
    if (action == "no-sync") config.action = Action::kNoSync;
    const char* at = std::getenv("QL_FAULT_AT");
    config.at = at != nullptr ? std::atol(at) : 0;
    const char* paths = std::getenv("QL_FAULT_PATHS");
    config.paths = paths != nullptr ? paths : "";
    const char* record = std::getenv("QL_FAULT_RECORD");
    config.record = record != nullptr ? record : "";
  }
  return config;
}

long g_counted = 0;
bool g_failing = false;

bool Below(const std::string& path, const std::string& prefix) {
  if (prefix.empty() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

bool Watched(const std::string& path) {
  const std::string& paths = Settings().paths;
  std::size_t from = 0;
  while (from <= paths.size()) {
    std::size_t colon = paths.find(':', from);
    if (colon == std::string::npos) colon = paths.size();
    if (Below(path, paths.substr(from, colon - from))) return true;
    from = colon + 1;
  }
  return false;
}

std::string Absolute(int dirfd, const char* path) {
  if (path == nullptr) return "";
  if (path[0] == '/') return path;
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (::getcwd(base, sizeof base) == nullptr) return path;
    return std::string(base) + "/" + path;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
  if (n <= 0) return path;
  return std::string(base, static_cast<std::size_t>(n)) + "/" + path;
}

std::string PathOfFd(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

void Record(const char* call, const std::string& path, const void* data, std::size_t size) {
  const std::string& file = Settings().record;
  if (file.empty()) return;
  std::string line = std::to_string(g_counted) + " " + call + " " + path + " ";
  const char* bytes = static_cast<const char*>(data);
  for (std::size_t i = 0; bytes != nullptr && i < size && i < 60; ++i) {
    line += (bytes[i] >= 0x20 && bytes[i] < 0x7f) ? bytes[i] : '.';
  }
  line += "\n";
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, file.c_str(),
                                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return;
  (void)::syscall(SYS_write, fd, line.data(), line.size());
  ::syscall(SYS_close, fd);
}

// Called before a counted call. True when the call must fail (errno set).
bool Before(const char* call, const std::string& path, bool writes, const void* data = nullptr,
            std::size_t size = 0) {
  Config& c = Settings();
  if (c.action == Action::kNone || !Watched(path)) return false;
  ++g_counted;
  Record(call, path, data, size);
  if (g_counted == c.at) {
    if (c.action == Action::kKillBefore) ::raise(SIGKILL);
    if (c.action == Action::kStopBefore) ::raise(SIGSTOP);
    if (c.action == Action::kFail) g_failing = true;
  }
  if (g_failing && writes) {
    errno = c.error;
    return true;
  }
  return false;
}

void After() {
  const Config& c = Settings();
  if (c.action == Action::kKillAfter && g_counted == c.at) ::raise(SIGKILL);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool OpensForWriting(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

int OpenAt(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  using Fn = int (*)(int, const char*, int, ...);
  static const Fn next = Next<Fn>(name);
  if (!OpensForWriting(flags) || Settings().action == Action::kNone) {
    return next(dirfd, path, flags, mode);
  }
  const std::string full = Absolute(dirfd, path);
  struct stat st {};
  const bool creates = (flags & O_CREAT) != 0 && ::stat(full.c_str(), &st) != 0;
  // Opening an existing file takes no room; creating one does.
  if (Before("open", full, creates)) return -1;
  const int fd = next(dirfd, path, flags, mode);
  After();
  return fd;
}

// A counted call: passed straight through when the preload does nothing here, otherwise
// counted (and faulted) around the real call.
template <typename Result, typename PathOf, typename Real>
Result Counted(const char* call, PathOf pathOf, bool writes, Real real, const void* data = nullptr,
               std::size_t size = 0) {
  if (Settings().action == Action::kNone) return real();
  if (Before(call, pathOf(), writes, data, size)) return static_cast<Result>(-1);
  const Result result = real();
  After();
  return result;
}

int Synced(const char* name, int fd) {
  using Fn = int (*)(int);
  const Fn next = Next<Fn>(name);
  if (Settings().action == Action::kNoSync) return 0;
  return Counted<int>(
      "fsync", [fd] { return PathOfFd(fd); }, true, [&] { return next(fd); });
}

mode_t ModeArgument(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenAt("openat", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenAt("openat", AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArgument(flags, ap);
  va_end(ap);
  return OpenAt("openat", dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd <= 2) return next(fd, data, size);
  return Counted<ssize_t>(
      "write", [fd] { return PathOfFd(fd); }, true, [&] { return next(fd, data, size); }, data,
      size);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  return Counted<ssize_t>(
      "write", [fd] { return PathOfFd(fd); }, true, [&] { return next(fd, data, size, offset); },
      data, size);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
                        unsigned int flags) {
  static const auto next =
      Next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  return Counted<ssize_t>(
      "write", [out] { return PathOfFd(out); }, true,
      [&] { return next(in, inOffset, out, outOffset, size, flags); });
}

int link(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("link");
  return Counted<int>(
      "link", [to] { return Absolute(AT_FDCWD, to); }, true, [&] { return next(from, to); });
}

int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return Counted<int>(
      "rename", [to] { return Absolute(AT_FDCWD, to); }, false, [&] { return next(from, to); });
}

int unlink(const char* path) {
  static const auto next = Next<int (*)(const char*)>("unlink");
  return Counted<int>(
      "unlink", [path] { return Absolute(AT_FDCWD, path); }, false, [&] { return next(path); });
}

int chmod(const char* path, mode_t mode) {
  static const auto next = Next<int (*)(const char*, mode_t)>("chmod");
  return Counted<int>(
      "chmod", [path] { return Absolute(AT_FDCWD, path); }, false,
      [&] { return next(path, mode); });
}

int fchmod(int fd, mode_t mode) {
  static const auto next = Next<int (*)(int, mode_t)>("fchmod");
  return Counted<int>(
      "chmod", [fd] { return PathOfFd(fd); }, false, [&] { return next(fd, mode); });
}

int mkdir(const char* path, mode_t mode) {
  static const auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  return Counted<int>(
      "mkdir", [path] { return Absolute(AT_FDCWD, path); }, true, [&] { return next(path, mode); });
}

int fsync(int fd) {
  return Synced("fsync", fd);
}

int fdatasync(int fd) {
  return Synced("fdatasync", fd);
}

}  // extern "C"
