// A temporary folder for one test, removed with everything in it when the test ends, and
// small helpers for what tests do to files and the environment. One implementation per
// platform (sandbox-posix.cpp, sandbox-win32.cpp), chosen in CMake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ql::testing {

/// The path with "/" as the platform's separator.
[[nodiscard]] inline std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = fs::kPathSep;
  }
  return path;
}

class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  /// The sandbox folder, without a trailing separator.
  [[nodiscard]] const std::string& root() const { return root_; }

  /// root() + the platform's separator + relative, in which "/" stands for that separator.
  [[nodiscard]] std::string Path(const std::string& relative) const;

  /// Writes a file (creating its folders); returns its full path.
  std::string Write(const std::string& relative, const std::string& bytes) const;

  /// Creates a folder and its parents; returns its full path.
  std::string MakeDir(const std::string& relative) const;

  /// The file's bytes; "" for a missing file.
  [[nodiscard]] std::string Read(const std::string& relative) const;

  [[nodiscard]] bool Exists(const std::string& relative) const;

  /// The names in a folder ("" for the sandbox itself), sorted, as the file system spells
  /// them.
  [[nodiscard]] std::vector<std::string> List(const std::string& relative = "") const;

 private:
  std::string root_;
};

/// Sets an environment variable for the life of the object, then puts the old value back.
/// An empty value counts as unset where the platform makes no difference between the two.
/// Both the C runtime's copy of the environment and the system's see the change.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

/// What tells a file apart from a new file put in its place or a rewrite of it.
struct FileStamp {
  std::uint64_t identity = 0;  // the file's number on its volume (inode, file index)
  std::int64_t writeTime = 0;  // last write, in the platform's own units
};

/// The file's stamp. It and the helpers below throw std::runtime_error when they fail.
[[nodiscard]] FileStamp StampOf(const std::string& path);

/// Sets the file's last write time to a moment long past, so that a rewrite shows even
/// within the file system's time resolution.
void SetOldWriteTime(const std::string& path);

/// Makes the file read-only as the platform understands it (fs::IsReadOnly is then true).
void MakeReadOnly(const std::string& path);

/// What may be done to the file, as the platform records it: the permission bits on POSIX,
/// the read-only, hidden and system attributes on Windows.
[[nodiscard]] unsigned PermissionsOf(const std::string& path);

/// True when only the file's owner may read and write it: mode 0600 on POSIX; on Windows an
/// access list of one entry, full access for the user running the test, that ignores the
/// folder's entries.
[[nodiscard]] bool IsOwnerOnly(const std::string& path);

/// Lets every user add, remove and replace what the folder holds: mode 0777 on POSIX, an
/// entry that grants Everyone full access on Windows.
void LetEveryoneChange(const std::string& folder);

/// False under Wine, which keeps no access lists: it folds a list into the file's Unix
/// permissions and reports one made up from them, so IsOwnerOnly cannot be checked there.
[[nodiscard]] bool KeepsAccessLists();

/// Keeps a file from being deleted or replaced while the object lives, as the platform keeps
/// a file in use: the immutable attribute on POSIX (held() is false where it cannot be set,
/// without root for one), an open handle that does not share deletion on Windows. The file
/// can still be read. On POSIX a folder can be held too: it then takes no new names and
/// loses none. Windows has no such hold on a folder (held() is false).
class HeldFile {
 public:
  explicit HeldFile(std::string path);
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { Release(); }

  [[nodiscard]] bool held() const { return held_; }
  /// Lets the file go before the object ends.
  void Release();

 private:
  std::string path_;
  bool held_ = false;
  void* handle_ = nullptr;  // the open handle on Windows
};

/// True when the test runs on Wine rather than on Windows itself (always false on POSIX).
[[nodiscard]] bool RunningUnderWine();

/// The result Windows gives, or the one Wine gives where a test documents that they differ
/// (nullopt: they agree).
[[nodiscard]] inline std::string WindowsOrWine(const std::string& windows,
                                               const std::optional<std::string>& wine) {
  return wine && RunningUnderWine() ? *wine : windows;
}

}  // namespace ql::testing
