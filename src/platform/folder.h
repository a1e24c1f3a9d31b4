// A folder held open by its handle, for work in folders that another user may be able to
// change: the folder is opened once, without following a link, and every file in it is made,
// copied and removed by name relative to that handle, never through a link. One
// implementation per platform (folder-posix.cpp, folder-win32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace ql::fs {

class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  ~Folder();

  /// Opens the folder. Throws AppError when the path names a link (or a junction), anything
  /// but a folder, or nothing.
  [[nodiscard]] static Folder Open(const std::string& path);

  /// Makes the folder (one level, for this user only) and opens what was made. Throws
  /// AppError when anything stands under the name already or it cannot be made.
  [[nodiscard]] static Folder Make(const std::string& path);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool open() const { return handle_ != kNone; }

  /// Why the folder is not this user's alone: another user owns it, or others may make,
  /// rename or remove files in it (POSIX: its group or others may write it; Windows: its
  /// access list lets other users write it). "" when it is.
  [[nodiscard]] std::string NotOwnProblem() const;

  /// True when the folder holds nothing.
  [[nodiscard]] bool IsEmpty() const;

  /// Copies the file `from` (its bytes) into a new file `name` of this folder, made for this
  /// user only (and for running, with `program`), its bytes on the disk before the call
  /// returns. A name that is taken, by whatever, is refused: nothing is replaced and
  /// nothing is followed. Throws AppError.
  void CopyIn(const std::string& from, const std::string& name, bool program);

  /// Removes the file `name` of this folder (a link there is removed, never what it points
  /// to). Throws AppError.
  void RemoveFile(const std::string& name);

  /// Forces the folder's entries to the disk. Throws AppError.
  void Sync();

  /// Removes the folder, which must be empty, provided its name still names it; the handle
  /// is closed. Throws AppError.
  void RemoveEmpty();

 private:
  static constexpr std::intptr_t kNone = -1;
  Folder(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void Close();

  std::intptr_t handle_ = kNone;
  std::string path_;
};

/// Why a user other than this one and the system's administrator could swap the folder for
/// another or fill it: the folder or one above it up to the root belongs to another user, or
/// another user may write in it (a folder that others may write but that keeps each entry
/// to its owner, /tmp, counts only where the entry below it is another user's), or a link
/// on the way belongs to another user. POSIX looks at the owners and modes; Windows at the
/// access lists. "" when nobody else can.
[[nodiscard]] std::string OthersCanChange(const std::string& folder);

/// Whether a folder of the setup that OthersCanChange finds fault with stops the setup: on
/// POSIX when the program runs as root, whom such a folder could make run another user's
/// program or change files that are not the product's. Not on Windows, where product folders
/// often let users write them.
[[nodiscard]] bool OthersCanChangeBlocks();

/// Whether such a folder is told as a warning where it does not stop the setup: on Windows,
/// where the setup then relies on replacing nothing through a junction or link. Not on POSIX,
/// where a setup that does not run as root can only change what its user may change anyway.
[[nodiscard]] bool OthersCanChangeWarns();

}  // namespace ql::fs
