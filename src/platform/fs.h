// Files and folders as the program sees them. One implementation per platform
// (fs-posix.cpp, fs-win32.cpp), chosen in CMake.
//
// Every function that takes a path first resolves it the way the program's file
// system expects: when the path does not exist as written, each component is looked
// up in its folder without regard to letter case, so KOVFTP.INI and kovftp.ini name
// one file and a second spelling is never created beside the first. (Windows does this
// itself.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ql::fs {

/// The separator of the folders the program builds ('/' on POSIX, '\\' on Windows).
extern const char kPathSep;

/// The path as it exists on disk: components that do not exist as written are matched
/// without regard to case; what matches nothing stays as written.
[[nodiscard]] std::string Resolve(const std::string& path);

/// True when the folder exists and holds nothing. Never throws.
[[nodiscard]] bool FolderIsEmpty(const std::string& path);

/// Removes an empty folder. Throws AppError when it cannot.
void RemoveEmptyFolder(const std::string& path);

/// The path made absolute against the current folder (an absolute path stays as it is);
/// the path unchanged when that cannot be done.
[[nodiscard]] std::string AbsolutePath(const std::string& path);

/// True when the path names something whose attributes can be read (file or folder).
[[nodiscard]] bool PathExists(const std::string& path);

/// True when the path names a folder.
[[nodiscard]] bool IsDirectory(const std::string& path);

/// True when the file can be opened for reading (an empty file counts); never throws.
[[nodiscard]] bool CanOpenForReading(const std::string& path);

/// Length of the file in bytes; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::int64_t> FileLength(const std::string& path);

/// Creates one folder level. False when it could not be created; `why`, when given, then
/// receives the system's reason and the path ("Permission denied: /x/y").
[[nodiscard]] bool CreateOneDirectory(const std::string& path, std::string* why = nullptr);

/// Copies a file, replacing the destination. Neither name is followed: a link (or junction)
/// under either, or anything but a plain file, is refused. Throws AppError on failure.
void CopyFile(const std::string& from, const std::string& to);

/// Deletes a file. Throws AppError when the file system refuses.
void DeleteFile(const std::string& path);

/// Renames a file over another in one step: whoever looks finds the old file or the new
/// one, never neither. Throws AppError on failure.
void RenameFile(const std::string& from, const std::string& to);

/// Gives the file `from` a second name `to` (a hard link: the same bytes, attributes and
/// times, no data copied). Throws AppError where the file system cannot (another volume, no
/// links), and on any other failure.
void LinkFile(const std::string& from, const std::string& to);

/// Why what stands at path is not what the setup expects to find there, looked at without
/// following a link: a symbolic link (on Windows also a junction or another reparse point),
/// or another kind than expected (a folder where a file belongs, a file where a folder does,
/// a device, a pipe, a socket). "" when it is the expected kind, or nothing is there.
[[nodiscard]] std::string UnexpectedEntry(const std::string& path, bool folder);

/// True when both paths name the same file (one file under two names counts). Throws when
/// either cannot be looked at.
[[nodiscard]] bool SameFile(const std::string& a, const std::string& b);

/// The file's attributes as the platform keeps them (POSIX permission bits; Windows
/// attribute flags), to be given back with SetAttributes. Throws when missing.
[[nodiscard]] std::uint32_t GetAttributes(const std::string& path);
/// Gives the file these attributes. A link is never followed: its target keeps its own, and
/// AppError says so. (The same holds for every function below that changes a file's
/// attributes or mode.)
void SetAttributes(const std::string& path, std::uint32_t attributes);

/// Forces the file's bytes to the disk. Throws on failure.
void SyncFile(const std::string& path);

/// Forces a folder's entries (names created, renamed or removed in it) to the disk, where
/// the platform lets a program do so; Windows writes them through on each rename itself.
/// Throws on failure.
void SyncDirectory(const std::string& path);

/// Appends the text to the file, creating it when missing, and forces it to the disk before
/// it returns. Throws on failure.
void AppendDurably(const std::string& path, const std::string& text);

/// What tells one version of a file from another without reading it: its length and the
/// time it was last written. A file put in place by a rename keeps the stamp it had.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the platform's own units (ns on POSIX, 100 ns on Windows)
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// The file's stamp; nullopt when it cannot be looked at (missing, a folder).
[[nodiscard]] std::optional<FileStamp> StampOf(const std::string& path);

/// The attributes that a recorded value may give a file back: the permission bits on POSIX
/// (never set-user-id, set-group-id or sticky), the plain attribute flags on Windows.
[[nodiscard]] std::uint32_t SettableAttributes(std::uint32_t attributes);

/// True when users other than the owner may read the file (POSIX: its group or others have
/// read permission). Windows keeps this in access lists that the product manages: false.
/// False when the file cannot be looked at.
[[nodiscard]] bool ReadableByOthers(const std::string& path);

/// True when the file is read-only (its owner may not write it; on Windows its read-only
/// attribute). Throws when it is missing.
[[nodiscard]] bool IsReadOnly(const std::string& path);

/// Gives the file the normal attributes (the owner may read and write). Throws on failure.
void SetNormalAttributes(const std::string& path);

/// Restricts a file to its owner (read and write; the owner may also enter a folder, and
/// run the file when it is a program). Throws on failure.
void MakeOwnerOnly(const std::string& path, bool program = false);

/// Keeps an existing file that is about to hold a secret from other users' eyes: on POSIX
/// its mode becomes owner read and write (the owner stays who it was); on Windows its access
/// list stays as the program that owns the file set it, since that program may run under
/// other accounts, and the secret stays only as long as it is needed. Throws on failure.
void KeepFromOthers(const std::string& path);

/// The process's current directory. Throws on failure.
[[nodiscard]] std::string CurrentDirectory();

/// Changes the process's current directory. Throws on failure.
void ChangeDirectory(const std::string& path);

/// The whole file as bytes; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> ReadWholeFile(const std::string& path);

/// The whole file as bytes. Throws AppError when it cannot be read.
[[nodiscard]] std::string ReadFileOrThrow(const std::string& path);

/// Writes the text as the whole file, creating or emptying it. Throws on failure.
void WriteNewFile(const std::string& path, const std::string& text);

/// Appends the text to the file, creating it when missing. Throws on failure.
void AppendToFile(const std::string& path, const std::string& text);

/// Opens a plain file for writing as a C stream, emptied or (append) to be added to, made when
/// missing. The name is never followed: a link, a folder or a device under it is refused.
/// nullptr when it cannot be opened or is refused; errno then says why (ELOOP for a link,
/// EINVAL for another kind of file).
[[nodiscard]] std::FILE* OpenFileForWriting(const std::string& path, bool append);

/// Writes the text into a file that only its owner may read (the run log), after what it
/// holds or, with `replace`, in its place. The name is never followed: what stands there and
/// is no plain file of this user's alone (a link, a folder, a device, a file of another
/// user's or with a second name on POSIX; a link or junction on Windows) is never written
/// through. Replacing, such an entry is removed (never what it points to) and a new file
/// made under the name, or nothing; appending, it is refused. A new file is its owner's only
/// (POSIX: mode 0600; Windows: the folder's access list, the user's own TEMP). Throws
/// AppError naming the file and what stood there.
void WritePrivateFile(const std::string& path, const std::string& text, bool replace);

/// Replaces the file's contents through a temporary file in the same folder renamed over
/// it, so that a crash, a power cut included, leaves either the old or the new file: the
/// temporary file's data is on the disk before the rename, and the rename before the call
/// returns. An existing file keeps its permissions. False when the replacement could not be
/// made (the old file is untouched, though a flush that failed after the rename leaves the
/// new one in place).
[[nodiscard]] bool ReplaceFileAtomically(const std::string& path, const std::string& contents);

/// The temporary name beside path that ReplaceFileAtomically writes before the rename; a
/// process killed in between leaves it behind.
[[nodiscard]] std::string ReplacementName(const std::string& path);

/// An exclusive lock on a file, held until the object goes. The system drops it when the
/// holding process ends, however it ends, so a killed holder never leaves it behind.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  [[nodiscard]] bool held() const { return handle_ != kNone; }

  /// Takes the lock on the file (created when missing) without waiting. An unheld lock
  /// when another process holds it; throws when the file cannot be opened.
  [[nodiscard]] static FileLock TryLock(const std::string& path);

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void Release();

  std::intptr_t handle_ = kNone;
};

/// The folder part of a path, without a trailing separator (the root stays "/").
[[nodiscard]] std::string DirName(const std::string& path);

/// The last component of a path.
[[nodiscard]] std::string BaseName(const std::string& path);

// What stands in the way of a change, found without making it.

/// Why this program cannot replace the file now (rename another file over it, its
/// read-only attribute cleared first where it has one): in use by another program (Windows,
/// naming the programs where the system can tell), read-only with an attribute this user may
/// not reset, immutable, or in a folder this user may not change; "" when nothing stands in
/// the way or the file is not there. Changes nothing.
[[nodiscard]] std::string ReplaceProblem(const std::string& path);

/// Why this program cannot make files and folders in the folder; "" when it can. Changes
/// nothing.
[[nodiscard]] std::string FolderWriteProblem(const std::string& folder);

/// The bytes this user may still write on the folder's volume; nullopt when the system
/// cannot tell.
[[nodiscard]] std::optional<std::uint64_t> FreeBytes(const std::string& folder);

/// Whether files on the folder's volume may have a second name (a hard link), so that a
/// backup costs no space.
[[nodiscard]] bool HardLinksPossible(const std::string& folder);

}  // namespace ql::fs
