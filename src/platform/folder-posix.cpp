#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/app_error.h"
#include "platform/fd-posix.h"
#include "platform/folder.h"
#include "platform/fs.h"

namespace ql::fs {

namespace {

// What a file's type is, for a message.
const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a file";
  return "a device, pipe or socket";
}

// Opens path as a folder without following a link at its end; -1 with the reason in why.
int OpenFolder(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &st) == 0) {
    why = path + " is " + KindOf(st.st_mode) + ", not a folder; it is not followed";
  } else {
    why = std::strerror(err) + std::string(": ") + path;
  }
  return -1;
}

}  // namespace

void Folder::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Folder Folder::Open(const std::string& path) {
  const std::string p = Resolve(path);
  std::string why;
  const int fd = OpenFolder(p, why);
  if (fd < 0) throw AppError(ENOTDIR, why);
  return Folder(fd, p);
}

Folder Folder::Make(const std::string& path) {
  const std::string p = Resolve(path);
  if (::mkdir(p.c_str(), 0700) != 0) throw SystemError(errno, p);
  // What is opened is checked to be what was made: one who may write the parent could have
  // put a link or a folder of their own under the name in between.
  std::string why;
  const int fd = OpenFolder(p, why);
  if (fd < 0) throw AppError(ENOTDIR, why);
  Folder made(fd, p);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw SystemError(errno, p);
  if (st.st_uid != ::geteuid()) throw AppError(EPERM, p + " was taken by another user");
  return made;
}

std::string Folder::NotOwnProblem() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::geteuid()) return path_ + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path_ + " may be written by " +
           ((st.st_mode & S_IWOTH) != 0 ? "all users" : "its group");
  }
  return "";
}

bool Folder::IsEmpty() const {
  // A descriptor of its own: reading the entries moves its position.
  const int dup = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

void Folder::CopyIn(const std::string& from, const std::string& name, bool program) {
  const std::string to = path_ + "/" + name;
  Fd in(::open(Resolve(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) throw SystemError(errno, from);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw SystemError(errno, from);
  if (!S_ISREG(st.st_mode)) throw AppError(EINVAL, from + " is no plain file");
  // A new file or nothing: whatever stands under the name (a link included) stays as it is.
  Fd out(::openat(static_cast<int>(handle_), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) throw SystemError(errno, to);
  // Its mode through the handle: the name may already name something else.
  if (::fchmod(out.get(), program ? 0700 : 0600) != 0) throw SystemError(errno, to);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(errno, from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw SystemError(errno, to);
      done += w;
    }
  }
  // The bytes are on the disk before the folder's flush makes the name durable.
  if (::fsync(out.get()) != 0) throw SystemError(errno, to);
  if (out.Close() != 0) throw SystemError(errno, to);
}

void Folder::RemoveFile(const std::string& name) {
  if (::unlinkat(static_cast<int>(handle_), name.c_str(), 0) != 0) {
    throw SystemError(errno, path_ + "/" + name);
  }
}

void Folder::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) throw SystemError(errno, path_);
}

void Folder::RemoveEmpty() {
  struct stat mine {};
  if (::fstat(static_cast<int>(handle_), &mine) != 0) throw SystemError(errno, path_);
  std::string why;
  Fd parent(OpenFolder(DirName(path_), why));
  if (!parent.ok()) throw AppError(ENOTDIR, why);
  const std::string base = BaseName(path_);
  struct stat named {};
  if (::fstatat(parent.get(), base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    throw AppError(EEXIST, path_ + " no longer names the folder that was made; it is left");
  }
  Close();
  if (::unlinkat(parent.get(), base.c_str(), AT_REMOVEDIR) != 0) throw SystemError(errno, path_);
  // The folder's name leaves its parent for good.
  (void)::fsync(parent.get());
}

namespace {

// Whether the owner of st is this user or root, the only ones trusted with a folder.
bool Trusted(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

// Why the chain of folders from the root down to `path` (absolute) lets another user change
// what the path names; "" when it does not. `last` is the folder itself, which nobody else
// may write at all; the ones above it may be sticky ones whose entry on the way is trusted.
std::string ChainProblem(const std::string& path) {
  std::vector<std::string> chain = {"/"};
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) chain.push_back(path.substr(0, end));
    at = end + 1;
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    struct stat st {};
    if (::lstat(chain[i].c_str(), &st) != 0) return std::strerror(errno) + (": " + chain[i]);
    if (!Trusted(st.st_uid)) return chain[i] + " belongs to another user";
    if (S_ISLNK(st.st_mode)) continue;  // who may replace it is its folder's question
    const bool othersWrite =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    if (!othersWrite) continue;
    const bool last = i + 1 == chain.size();
    struct stat below {};
    if (!last && (st.st_mode & S_ISVTX) != 0 && ::lstat(chain[i + 1].c_str(), &below) == 0) {
      // Sticky: only the entry's owner (or root) may rename or remove it.
      if (Trusted(below.st_uid)) continue;
      return chain[i + 1] + " belongs to another user";
    }
    return chain[i] + " may be written by " +
           ((st.st_mode & S_IWOTH) != 0 ? "all users" : "the users of its group");
  }
  return "";
}

}  // namespace

bool OthersCanChangeBlocks() {
  return ::geteuid() == 0;
}

bool OthersCanChangeWarns() {
  return false;
}

std::string OthersCanChange(const std::string& folder) {
  const std::string given = AbsolutePath(Resolve(folder));
  // The way as written (its links included), then where the links lead.
  if (std::string why = ChainProblem(given); !why.empty()) return why;
  std::vector<char> real(PATH_MAX + 1);
  if (::realpath(given.c_str(), real.data()) == nullptr) {
    return std::strerror(errno) + (": " + given);
  }
  return ChainProblem(real.data());
}

}  // namespace ql::fs
