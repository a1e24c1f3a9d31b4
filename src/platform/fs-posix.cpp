#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/app_error.h"
#include "platform/fd-posix.h"
#include "platform/fs.h"

namespace ql::fs {

const char kPathSep = '/';

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of the folder whose name matches without regard to case; the smallest such
// name when there are several, so that the choice does not depend on the folder's order.
std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  while (dirent* e = ::readdir(d.get())) {
    if (EqualsNoCase(name, e->d_name) && (!best || *best > e->d_name)) best = e->d_name;
  }
  return best;
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void WriteText(const std::string& path, const std::string& text, int flags) {
  std::string p = Resolve(path);
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (!fd.ok()) throw SystemError(errno, p);
  WriteAll(fd.get(), text.data(), text.size(), p);
  if (fd.Close() != 0) throw SystemError(errno, p);
}

// chmod without following a link: the C library does it through the file's own handle and
// refuses a link (EOPNOTSUPP).
void ChangeMode(const std::string& p, mode_t mode) {
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return;
  if (errno == EOPNOTSUPP) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw AppError(ELOOP,
                     p + " is a symbolic link: the mode of what it points to is not changed");
    }
  }
  throw SystemError(errno, p);
}

mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

std::string Resolve(const std::string& path) {
  if (path.empty() || Exists(path)) return path;
  std::string done = path[0] == '/' ? "/" : "";
  std::size_t pos = path[0] == '/' ? 1 : 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    bool last = next == path.size();
    if (!part.empty()) {
      std::string candidate = done + part;
      if (part == "." || part == ".." || Exists(candidate)) {
        done = candidate;
      } else if (auto found = FindNoCase(done, part)) {
        done += *found;
      } else {
        // Nothing matches: the rest stays as written.
        return done + path.substr(pos);
      }
    }
    if (last) break;
    if (!done.empty() && done.back() != '/') done += '/';
    pos = next + 1;
  }
  if (path.back() == '/' && (done.empty() || done.back() != '/')) done += '/';
  return done;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(Resolve(path).c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(Resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CanOpenForReading(const std::string& path) {
  if (path.empty()) return false;
  Fd fd(::open(Resolve(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  // A folder opens for reading on POSIX, but it is not a file that can be read.
  struct stat st {};
  return ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> FileLength(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(Resolve(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool CreateOneDirectory(const std::string& path, std::string* why) {
  if (path.empty()) {
    if (why != nullptr) *why = "no folder name";
    return false;
  }
  if (::mkdir(Resolve(path).c_str(), 0777) == 0) return true;
  if (why != nullptr) *why = SystemError(errno, path).what();
  return false;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::string src = Resolve(from);
  std::string dst = Resolve(to);
  // Neither is the source's name: what is copied is the file under it, never a link's aim.
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok() && errno == ELOOP) {
    throw AppError(ELOOP, src + " is a symbolic link, which is not followed");
  }
  if (!in.ok()) throw SystemError(errno, src);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw SystemError(errno, src);
  if (S_ISDIR(st.st_mode)) throw SystemError(EISDIR, src);
  if (!S_ISREG(st.st_mode)) throw AppError(EINVAL, src + " is no plain file");
  // The destination's name is never followed, and only a plain file is written over.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!out.ok() && errno == ELOOP) {
    throw AppError(ELOOP, dst + " is a symbolic link, which is not written through");
  }
  if (!out.ok()) throw SystemError(errno, dst);
  struct stat dstStat {};
  if (::fstat(out.get(), &dstStat) != 0) throw SystemError(errno, dst);
  if (!S_ISREG(dstStat.st_mode)) throw AppError(EINVAL, dst + " is no plain file");
  if (::ftruncate(out.get(), 0) != 0) throw SystemError(errno, dst);

  // copy_file_range lets the kernel move the bytes; fall back to a plain loop where the
  // file systems do not support it.
  bool kernelCopy = true;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      kernelCopy = false;
      break;
    }
    throw SystemError(errno, dst);
  }
  if (!kernelCopy) {
    if (::lseek(in.get(), 0, SEEK_SET) < 0 || ::ftruncate(out.get(), 0) != 0 ||
        ::lseek(out.get(), 0, SEEK_SET) < 0) {
      throw SystemError(errno, dst);
    }
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.get(), 1 << 20);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SystemError(errno, src);
      }
      WriteAll(out.get(), buf.get(), static_cast<std::size_t>(n), dst);
    }
  }
  // A copy carries the source's permissions, as a copy carries a file's attributes.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw SystemError(errno, dst);
  if (out.Close() != 0) throw SystemError(errno, dst);
}

void DeleteFile(const std::string& path) {
  std::string p = Resolve(path);
  if (::unlink(p.c_str()) != 0) throw SystemError(errno, p);
}

void RenameFile(const std::string& from, const std::string& to) {
  std::string src = Resolve(from);
  std::string dst = Resolve(to);
  if (::rename(src.c_str(), dst.c_str()) != 0) throw SystemError(errno, dst);
}

void LinkFile(const std::string& from, const std::string& to) {
  std::string src = Resolve(from);
  std::string dst = Resolve(to);
  // link() names a link itself, not its target; neither is a file to give a second name.
  if (std::string why = UnexpectedEntry(src, false); !why.empty()) throw AppError(EINVAL, why);
  if (::link(src.c_str(), dst.c_str()) != 0) throw SystemError(errno, dst);
}

std::string UnexpectedEntry(const std::string& path, bool folder) {
  const std::string p = Resolve(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return p + " is a symbolic link, which is not followed";
  if (folder && !S_ISDIR(st.st_mode)) return p + " is not a folder";
  if (!folder && S_ISDIR(st.st_mode)) return p + " is a folder, not a file";
  if (!folder && !S_ISREG(st.st_mode)) return p + " is a device, pipe or socket, not a file";
  return "";
}

bool SameFile(const std::string& a, const std::string& b) {
  std::string pa = Resolve(a);
  std::string pb = Resolve(b);
  struct stat sa {};
  struct stat sb {};
  if (::stat(pa.c_str(), &sa) != 0) throw SystemError(errno, pa);
  if (::stat(pb.c_str(), &sb) != 0) throw SystemError(errno, pb);
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::uint32_t GetAttributes(const std::string& path) {
  std::string p = Resolve(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw SystemError(errno, p);
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

void SetAttributes(const std::string& path, std::uint32_t attributes) {
  ChangeMode(Resolve(path), static_cast<mode_t>(attributes & 07777));
}

void SyncFile(const std::string& path) {
  std::string p = Resolve(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) throw SystemError(errno, p);
  if (::fsync(fd.get()) != 0) throw SystemError(errno, p);
}

void SyncDirectory(const std::string& path) {
  std::string p = Resolve(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) throw SystemError(errno, p);
  if (::fsync(fd.get()) != 0) throw SystemError(errno, p);
}

void AppendDurably(const std::string& path, const std::string& text) {
  std::string p = Resolve(path);
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.ok()) throw SystemError(errno, p);
  WriteAll(fd.get(), text.data(), text.size(), p);
  if (::fdatasync(fd.get()) != 0) throw SystemError(errno, p);
  if (fd.Close() != 0) throw SystemError(errno, p);
}

void FileLock::Release() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

FileLock FileLock::TryLock(const std::string& path) {
  std::string p = Resolve(path);
  // Close-on-exec: a program the holder starts must not keep the lock after it. A link or
  // anything but a plain file under the name is never opened through.
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ELOOP) throw AppError(ELOOP, p + " is a symbolic link, not a lock file");
  if (fd < 0) throw SystemError(errno, p);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw AppError(EINVAL, p + " is no plain file, so it cannot be the lock file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return FileLock();
    throw SystemError(err, p);
  }
  return FileLock(fd);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(Resolve(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::uint32_t SettableAttributes(std::uint32_t attributes) {
  return attributes & 0777;
}

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(Resolve(path).c_str(), &st) == 0 &&
         (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool IsReadOnly(const std::string& path) {
  std::string p = Resolve(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw SystemError(errno, p);
  return (st.st_mode & S_IWUSR) == 0;
}

void SetNormalAttributes(const std::string& path) {
  std::string p = Resolve(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw SystemError(errno, p);
  ChangeMode(p, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

void MakeOwnerOnly(const std::string& path, bool program) {
  std::string p = Resolve(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw SystemError(errno, p);
  const bool entered = S_ISDIR(st.st_mode) || program;
  ChangeMode(p, S_IRUSR | S_IWUSR | (entered ? S_IXUSR : 0));
}

void KeepFromOthers(const std::string& path) {
  MakeOwnerOnly(path);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) throw SystemError(errno);
  return buf;
}

void ChangeDirectory(const std::string& path) {
  std::string p = Resolve(path);
  if (::chdir(p.c_str()) != 0) throw SystemError(errno, p);
}

std::string ReadFileOrThrow(const std::string& path) {
  std::string p = Resolve(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) throw SystemError(errno, p);
  // Read straight into the result, sized for the whole file: no copy of the bytes is left
  // behind in memory given back (the file may hold a password).
  struct stat st {};
  std::string data(
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0,
      '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), &data[got], data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(errno, p);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  // A file that grew meanwhile (or whose size the system does not know) is read on.
  char more[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(errno, p);
    if (n == 0) break;
    data.append(more, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(more, sizeof more);
  return data;
}

void WriteNewFile(const std::string& path, const std::string& text) {
  WriteText(path, text, O_TRUNC);
}

void AppendToFile(const std::string& path, const std::string& text) {
  WriteText(path, text, O_APPEND);
}

namespace {

// What stands under a name, looked at without following a link.
enum class Entry {
  kNone,         // nothing
  kOurs,         // a plain file of this user's alone
  kReplaceable,  // a link, or a plain file of another user's or with a second name: the
                 // name may be taken back (the entry removed, never what it names)
  kRefused,      // a folder, a device, a pipe or a socket: never removed, never written
};

Entry LookAt(const std::string& p, std::string& why) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Entry::kNone;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
    return Entry::kReplaceable;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "it is a folder";
    return Entry::kRefused;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "it is a device, pipe or socket, not a file";
    return Entry::kRefused;
  }
  if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user";
    return Entry::kReplaceable;
  }
  // A second name elsewhere would put the bytes into a file that is not ours to write.
  if (st.st_nlink != 1) {
    why = "it has a second name (a hard link)";
    return Entry::kReplaceable;
  }
  return Entry::kOurs;
}

// Opens p for writing, never through what stands there unless it is a plain file of this
// user's alone: with `takeBack`, a link or another user's file under the name is removed and
// a new file made; otherwise, or for anything else, nothing is opened (-1, errno set, why
// saying what stood there).
int OpenOwnFile(const std::string& p, int flags, mode_t mode, bool takeBack, std::string& why) {
  const Entry entry = LookAt(p, why);
  if (entry == Entry::kRefused || (entry == Entry::kReplaceable && !takeBack)) {
    errno = why == "it is a symbolic link" ? ELOOP : EPERM;
    return -1;
  }
  if (entry == Entry::kReplaceable && ::unlink(p.c_str()) != 0) {
    why += ", and it cannot be removed";
    return -1;
  }
  // A name found free is made anew (O_EXCL): whatever turns up under it meanwhile is not
  // opened. Not waiting on a pipe that has no reader.
  const int fd = ::open(
      p.c_str(),
      flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (entry == Entry::kOurs ? 0 : O_EXCL),
      mode);
  if (fd < 0) {
    if (why.empty()) why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    why = "it was swapped for something else while it was opened";
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

std::FILE* OpenFileForWriting(const std::string& path, bool append) {
  std::string why;
  // Bytes are never added to what is not ours alone; a file written anew takes its name
  // back from a link or another user's file.
  const int fd =
      OpenOwnFile(Resolve(path), O_WRONLY | (append ? O_APPEND : O_TRUNC), 0666, !append, why);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

void WritePrivateFile(const std::string& path, const std::string& text, bool replace) {
  const std::string p = Resolve(path);
  std::string why;
  Fd fd(OpenOwnFile(p, O_WRONLY | O_APPEND, 0600, replace, why));
  if (!fd.ok()) throw AppError(errno, p + " is not written: " + why);
  if (replace) {
    // A log of an earlier run, perhaps of an earlier version that left it readable to all.
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
      throw SystemError(errno, p);
    }
  }
  WriteAll(fd.get(), text.data(), text.size(), p);
  if (fd.Close() != 0) throw SystemError(errno, p);
}

bool ReplaceFileAtomically(const std::string& path, const std::string& contents) {
  if (path.empty()) return false;
  std::string target = Resolve(path);
  // Replace what a link points to, not the link.
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(target.c_str(), real) == nullptr) return false;
    target = real;
  }
  // A fixed name, so that whoever settles a run that was cut short finds what it left.
  // Owner-only until it has the target's permissions; one left behind is taken over.
  const std::string tmp = ReplacementName(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return false;
  auto fail = [&tmp]() {
    ::unlink(tmp.c_str());
    return false;
  };
  try {
    WriteAll(fd.get(), contents.data(), contents.size(), tmp);
  } catch (const AppError&) {
    return fail();
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail();
    // Only root can give the file away; for anyone else the owner is already right.
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail();
  } else if (::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) {
    return fail();
  }
  // The data first: a rename that reaches the disk before the bytes it names would leave
  // an empty file after a power cut.
  if (::fsync(fd.get()) != 0) return fail();
  if (fd.Close() != 0) return fail();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail();
  // Then the folder, which makes the rename itself durable.
  try {
    SyncDirectory(DirName(target));
  } catch (const AppError&) {
    return false;
  }
  return true;
}

std::string ReplacementName(const std::string& path) {
  return DirName(path) + "/." + BaseName(path) + ".qlstep1-tmp";
}

std::string DirName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

namespace {

// The inode flags that keep even root from replacing or removing a file (chattr +i, +a).
bool Unchangeable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  return got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

// Nothing on POSIX keeps an open file from being replaced: a program that runs from it
// goes on with the old file. So there is no "in use" here.
std::string ReplaceProblem(const std::string& path) {
  const std::string p = Resolve(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
  if (Unchangeable(p)) return "it is marked immutable or append-only (chattr)";
  const uid_t me = ::geteuid();
  if ((st.st_mode & S_IWUSR) == 0 && me != 0 && st.st_uid != me) {
    return "it is read-only and belongs to another user, so its attribute cannot be reset";
  }
  const std::string dir = DirName(p);
  if (std::string why = FolderWriteProblem(dir); !why.empty()) return why;
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me &&
      ds.st_uid != me) {
    return "its folder lets only the file's owner replace it";
  }
  return "";
}

std::string FolderWriteProblem(const std::string& folder) {
  const std::string p = Resolve(folder);
  if (::access(p.c_str(), W_OK | X_OK) != 0) {
    return "the folder " + p + " may not be written: " + std::strerror(errno);
  }
  if (Unchangeable(p)) return "the folder " + p + " is marked immutable or append-only (chattr)";
  return "";
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(Resolve(folder).c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

bool HardLinksPossible(const std::string& folder) {
  // The C library knows the file systems that have no links (FAT: a limit of 1).
  errno = 0;
  const long most = ::pathconf(Resolve(folder).c_str(), _PC_LINK_MAX);
  return most > 1 || (most < 0 && errno == 0);
}

}  // namespace ql::fs
