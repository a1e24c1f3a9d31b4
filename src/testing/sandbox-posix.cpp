/*
 * Gives each test a private folder under the system's temporary directory, plus helpers that
 * change environment variables, file times, modes and the immutable attribute. The constructor
 * fixes root_, the file methods of Sandbox resolve their names against it, and the destructor
 * deletes the whole tree. ScopedEnv and HeldFile undo their own change when they end. The free
 * functions that touch a file throw on failure, while HeldFile only records whether its hold took
 * effect.
 */
#include "testing/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace ql::testing {

namespace stdfs = std::filesystem;

Sandbox::Sandbox() {
  std::string tmpl = (stdfs::temp_directory_path() / "qltest.XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable,
  // null-terminated copy; root_ is then read back from it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = buf.data();
}

Sandbox::~Sandbox() {
  // chattr has to run before chmod, because an immutable file refuses a change of mode.
  std::error_code ec;
  // Files made immutable or read-only by a test must not keep the folder alive.
  // Best effort: whatever it could not undo, the removal below leaves behind.
  if (std::system(("chattr -R -i '" + root_ + "' >/dev/null 2>&1; chmod -R u+rwx '" + root_ +
                   "' >/dev/null 2>&1")
                      .c_str()) != 0) {
    ec.clear();
  }
  // Taking ec keeps file system errors from being thrown; an exception leaving a destructor would
  // end the test program.
  stdfs::remove_all(root_, ec);
}

std::string Sandbox::Path(const std::string& relative) const {
  return root_ + "/" + relative;
}

std::string Sandbox::Write(const std::string& relative, const std::string& bytes) const {
  std::string p = Path(relative);
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string Sandbox::MakeDir(const std::string& relative) const {
  std::string p = Path(relative);
  stdfs::create_directories(p);
  return p;
}

std::string Sandbox::Read(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Sandbox::Exists(const std::string& relative) const {
  return stdfs::exists(Path(relative));
}

std::vector<std::string> Sandbox::List(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(relative.empty() ? root_ : Path(relative))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    // Tells a variable that was set to "" from one that was not set, so the destructor restores
    // the right one.
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // Whole seconds are scaled to nanoseconds: 1 s and 5 ns become 1000000005.
  return FileStamp{static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void SetOldWriteTime(const std::string& path) {
  // 1000000000 seconds after 1970 falls on 2001-09-09; the two entries are access time and write
  // time.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

void MakeReadOnly(const std::string& path) {
  if (::chmod(path.c_str(), 0444) != 0) throw std::runtime_error("cannot chmod " + path);
}

unsigned PermissionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // Drops the file type and keeps the set-ID and sticky bits: 0100644 gives 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

void LetEveryoneChange(const std::string& folder) {
  if (::chmod(folder.c_str(), 0777) != 0) throw std::runtime_error("cannot chmod " + folder);
}

bool IsOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  // The match is exact, so 0400 fails as well as 0644.
  return (st.st_mode & 0777) == 0600;
}

HeldFile::HeldFile(std::string path) : path_(std::move(path)) {
  held_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
}

void HeldFile::Release() {
  if (!held_) return;
  // Cleared first, so the destructor does nothing after an explicit Release.
  held_ = false;
  // A file that stays immutable is made writable again by the sandbox's removal.
  if (std::system(("chattr -i '" + path_ + "' 2>/dev/null").c_str()) != 0) return;
}

bool KeepsAccessLists() {
  return true;
}

bool RunningUnderWine() {
  return false;
}

}  // namespace ql::testing
