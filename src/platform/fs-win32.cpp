#include "platform/win32.h"

#include <aclapi.h>
#include <restartmanager.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/app_error.h"
#include "platform/fs.h"

namespace ql::fs {

const char kPathSep = '\\';

namespace {

using win32::LastError;
using win32::UniqueHandle;

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

bool IsSep(char c) {
  return c == '\\' || c == '/';
}

// Length of the part of the path that DirName never removes: "C:\", "C:", "\" or
// "\\server\share\".
std::size_t RootLength(const std::string& p) {
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && IsSep(p[2]) ? 3 : 2;
  if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    std::size_t server = p.find_first_of("\\/", 2);
    if (server == std::string::npos) return p.size();
    std::size_t share = p.find_first_of("\\/", server + 1);
    return share == std::string::npos ? p.size() : share + 1;
  }
  return !p.empty() && IsSep(p[0]) ? 1 : 0;
}

// End of the path without its trailing separators, never inside the root.
std::size_t EndWithoutSeps(const std::string& p, std::size_t root) {
  std::size_t end = p.size();
  while (end > root && IsSep(p[end - 1])) --end;
  return end;
}

// Position of the last separator in [root, end), or npos.
std::size_t LastSep(const std::string& p, std::size_t root, std::size_t end) {
  for (std::size_t i = end; i > root; --i) {
    if (IsSep(p[i - 1])) return i - 1;
  }
  return std::string::npos;
}

DWORD AttributesOf(const std::string& path) {
  return path.empty() ? kNoAttributes : ::GetFileAttributesA(path.c_str());
}

void WriteAll(HANDLE h, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr)) throw LastError(path);
    data += written;
    size -= written;
  }
}

enum class Flush { kNo, kYes };

void WriteText(const std::string& path, const std::string& text, DWORD access, DWORD disposition,
               Flush flush = Flush::kNo) {
  UniqueHandle file(::CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw LastError(path);
  WriteAll(file.get(), text.data(), text.size(), path);
  if (flush == Flush::kYes && !::FlushFileBuffers(file.get())) throw LastError(path);
  // A full disk can show up only when the data is flushed at the close.
  if (!file.Close()) throw LastError(path);
}

// Gives `to` the access list of `from`, protected from inheritance when the original is, so
// that a file restricted to its owner stays restricted after it is replaced.
bool CopyAccessList(const std::string& from, const std::string& to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoA(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  const win32::Owned<PSECURITY_DESCRIPTOR, ::LocalFree> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd.get(), &control, &revision)) return false;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                             : UNPROTECTED_DACL_SECURITY_INFORMATION;
  std::vector<char> name(to.begin(), to.end());
  name.push_back('\0');
  return ::SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                 nullptr) == ERROR_SUCCESS;
}

}  // namespace

// Names are not case-sensitive on this platform: the system finds every spelling itself.
// The system finds every spelling itself; the last component is given as the folder holds
// it, so that a file replaced under its name keeps its letter case.
std::string Resolve(const std::string& path) {
  if (path.find_first_of("*?") != std::string::npos) return path;
  const std::size_t root = RootLength(path);
  const std::size_t end = EndWithoutSeps(path, root);
  if (end <= root) return path;
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(path.substr(0, end).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return path;
  ::FindClose(search);
  const std::size_t sep = LastSep(path, root, end);
  const std::size_t nameStart = sep == std::string::npos ? root : sep + 1;
  return path.substr(0, nameStart) + found.cFileName + path.substr(end);
}

bool PathExists(const std::string& path) {
  return AttributesOf(path) != kNoAttributes;
}

bool IsDirectory(const std::string& path) {
  DWORD attrs = AttributesOf(path);
  return attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CanOpenForReading(const std::string& path) {
  if (path.empty()) return false;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, which is what is wanted.
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.ok();
}

std::optional<std::int64_t> FileLength(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

bool CreateOneDirectory(const std::string& path, std::string* why) {
  if (path.empty()) {
    if (why != nullptr) *why = "no folder name";
    return false;
  }
  if (::CreateDirectoryA(path.c_str(), nullptr) != 0) return true;
  if (why != nullptr) *why = win32::LastError(path).what();
  return false;
}

void CopyFile(const std::string& from, const std::string& to) {
  // Neither name is followed: both are opened as they stand, and a junction or link under
  // either is refused, so that another user's link never chooses what is read or written.
  const DWORD kinds = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  auto refuse = [](DWORD attributes, const std::string& path) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      throw AppError(ERROR_CANT_ACCESS_FILE,
                     path + " is a junction or a symbolic link, which is not followed");
    }
    throw win32::Error(ERROR_ACCESS_DENIED, path);  // a folder
  };
  UniqueHandle in(::CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.ok()) throw LastError(from);
  BY_HANDLE_FILE_INFORMATION source{};
  if (!::GetFileInformationByHandle(in.get(), &source)) throw LastError(from);
  if ((source.dwFileAttributes & kinds) != 0) refuse(source.dwFileAttributes, from);

  UniqueHandle out(::CreateFileA(to.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
  if (!out.ok()) throw LastError(to);
  BY_HANDLE_FILE_INFORMATION copy{};
  if (!::GetFileInformationByHandle(out.get(), &copy)) throw LastError(to);
  if ((copy.dwFileAttributes & kinds) != 0) refuse(copy.dwFileAttributes, to);
  if (!::SetEndOfFile(out.get())) throw LastError(to);  // at its start: opened just now

  win32::CopyBytes(in.get(), out.get(), from, to);
  // As the system's own copy does: the source's last write time and attributes, read-only
  // among them, so that a backup brings them back when restored.
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime.LowPart = source.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(source.ftLastWriteTime.dwHighDateTime);
  const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                     FILE_ATTRIBUTE_ARCHIVE;
  basic.FileAttributes = (source.dwFileAttributes & kept) != 0 ? source.dwFileAttributes & kept
                                                               : FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
    throw LastError(to);
  }
  if (!out.Close()) throw LastError(to);
}

void DeleteFile(const std::string& path) {
  if (!::DeleteFileA(path.c_str())) throw LastError(path);
}

void RenameFile(const std::string& from, const std::string& to) {
  // Written through: the rename is on the disk when the call returns.
  if (!::MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw LastError(to);
  }
}

void LinkFile(const std::string& from, const std::string& to) {
  if (std::string why = UnexpectedEntry(from, false); !why.empty()) {
    throw AppError(ERROR_INVALID_PARAMETER, why);
  }
  if (!::CreateHardLinkA(to.c_str(), from.c_str(), nullptr)) throw LastError(to);
}

std::string UnexpectedEntry(const std::string& path, bool folder) {
  // The attributes of the name itself: a link or junction is not followed here.
  const DWORD attributes = AttributesOf(path);
  if (attributes == kNoAttributes) return "";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return path + " is a junction or a symbolic link, which is not followed";
  }
  const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder && !isFolder) return path + " is not a folder";
  if (!folder && isFolder) return path + " is a folder, not a file";
  if (!folder && (attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return path + " is a device, not a file";
  return "";
}

namespace {

BY_HANDLE_FILE_INFORMATION IdentityOf(const std::string& path) {
  // No access asked for: the file's identity can be read even while another program has it.
  UniqueHandle file(::CreateFileA(path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.ok()) throw LastError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) throw LastError(path);
  return info;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
  const BY_HANDLE_FILE_INFORMATION ia = IdentityOf(a);
  const BY_HANDLE_FILE_INFORMATION ib = IdentityOf(b);
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::uint32_t GetAttributes(const std::string& path) {
  DWORD attrs = AttributesOf(path);
  if (attrs == kNoAttributes) throw LastError(path);
  return attrs;
}

void SetAttributes(const std::string& path, std::uint32_t attributes) {
  if (!::SetFileAttributesA(path.c_str(), attributes)) throw LastError(path);
}

std::optional<FileStamp> StampOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                         data.nFileSizeLow);
  stamp.modified = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  return stamp;
}

std::uint32_t SettableAttributes(std::uint32_t attributes) {
  return attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

bool ReadableByOthers(const std::string&) {
  return false;
}

void SyncFile(const std::string& path) {
  auto open = [&path] {
    return UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  UniqueHandle file = open();
  DWORD error = file.ok() ? ERROR_SUCCESS : ::GetLastError();
  // FlushFileBuffers needs a handle that may write, which a read-only file (a copy of a
  // read-only original) does not give: its attribute is lifted for the flush and put back.
  const DWORD attrs = AttributesOf(path);
  const bool readOnly = error == ERROR_ACCESS_DENIED && attrs != kNoAttributes &&
                        (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && ::SetFileAttributesA(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    file = open();
    error = file.ok() ? ERROR_SUCCESS : ::GetLastError();
    ::SetFileAttributesA(path.c_str(), attrs);
  }
  if (!file.ok()) throw win32::Error(error, path);
  if (!::FlushFileBuffers(file.get())) throw LastError(path);
}

void SyncDirectory(const std::string& path) {
  // Renames are written through (RenameFile); a folder cannot be flushed by a program that
  // is not an administrator, so a folder that refuses is left to the file system's journal.
  UniqueHandle dir(::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (dir.ok())
    ::FlushFileBuffers(dir.get());
  else if (AttributesOf(path) == kNoAttributes)
    throw LastError(path);
}

void AppendDurably(const std::string& path, const std::string& text) {
  UniqueHandle file(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw LastError(path);
  WriteAll(file.get(), text.data(), text.size(), path);
  if (!::FlushFileBuffers(file.get())) throw LastError(path);
  if (!file.Close()) throw LastError(path);
}

void FileLock::Release() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

FileLock FileLock::TryLock(const std::string& path) {
  // Not inheritable (the default): a program the holder starts never holds the lock.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastError(path);
  // A link or junction under the name is never locked (or followed) in its place.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(file);
    throw AppError(ERROR_ACCESS_DENIED, path + " is a link, not a lock file");
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(file);
    if (code == ERROR_LOCK_VIOLATION) return FileLock();
    throw win32::Error(code, path);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

bool IsReadOnly(const std::string& path) {
  DWORD attrs = AttributesOf(path);
  if (attrs == kNoAttributes) throw LastError(path);
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

void SetNormalAttributes(const std::string& path) {
  if (!::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL)) throw LastError(path);
}

void KeepFromOthers(const std::string& path) {
  // Its access list stays (see fs.h); only a file that is not there is an error.
  if (AttributesOf(path) == kNoAttributes) throw LastError(path);
}

// The access list gets one entry, full access for the user running the program, and stops
// inheriting the folder's entries: the file holds the FTP account while a run is on.
void MakeOwnerOnly(const std::string& path, bool /*program*/) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    throw LastError(path);
  }
  UniqueHandle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> userInfo(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, userInfo.data(), size, &size)) {
    throw LastError(path);
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(userInfo.data())->User.Sid;

  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> aclBuffer(aclSize);
  PACL acl = reinterpret_cast<PACL>(aclBuffer.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) {
    throw LastError(path);
  }
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  DWORD rc = ::SetNamedSecurityInfoA(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) throw win32::Error(rc, path);
}

std::string CurrentDirectory() {
  DWORD size = ::GetCurrentDirectoryA(0, nullptr);
  std::vector<char> buf(size + 1);
  DWORD n = size == 0 ? 0 : ::GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) throw LastError("");
  return std::string(buf.data(), n);
}

void ChangeDirectory(const std::string& path) {
  if (!::SetCurrentDirectoryA(path.c_str())) throw LastError(path);
}

std::string ReadFileOrThrow(const std::string& path) {
  UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw LastError(path);
  std::string data;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      throw LastError(path);
    }
    if (n == 0) break;
    data.append(buf.data(), n);
  }
  return data;
}

void WriteNewFile(const std::string& path, const std::string& text) {
  WriteText(path, text, GENERIC_WRITE, CREATE_ALWAYS);
}

void AppendToFile(const std::string& path, const std::string& text) {
  WriteText(path, text, FILE_APPEND_DATA, OPEN_ALWAYS);
}

std::FILE* OpenFileForWriting(const std::string& path, bool append) {
  // The name itself is opened and looked at; while this handle is open, which lets nobody
  // delete or rename the file, the stream is opened on the same file. (It asks for no right
  // to delete: the stream's own open would then have to share that.)
  auto openName = [&path](DWORD access, DWORD disposition) {
    return UniqueHandle(
        ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  auto kindOf = [](HANDLE h) -> DWORD {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return INVALID_FILE_ATTRIBUTES;
    return info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
  };
  UniqueHandle guard = openName(GENERIC_WRITE, OPEN_ALWAYS);
  if (!guard.ok()) {
    errno = EACCES;
    return nullptr;
  }
  const DWORD kind = kindOf(guard.get());
  if (kind != 0) {
    const bool link = kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    errno = link ? ELOOP : EINVAL;
    if (append || !link || !guard.Close()) return nullptr;
    // A link is removed (never what it points to) where the file is written anew anyway.
    UniqueHandle gone = openName(DELETE, OPEN_EXISTING);
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!gone.ok() || (kindOf(gone.get()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        !::SetFileInformationByHandle(gone.get(), FileDispositionInfo, &remove, sizeof remove) ||
        !gone.Close()) {
      return nullptr;
    }
    guard = openName(GENERIC_WRITE, CREATE_NEW);
    if (!guard.ok()) return nullptr;
  }
  return std::fopen(path.c_str(), append ? "ab" : "wb");
}

void WritePrivateFile(const std::string& path, const std::string& text, bool replace) {
  // The name itself is opened, never what a link or junction there points to. No right to
  // delete is asked for, so that a reader of the log (a viewer) need not have shared it.
  auto openName = [&path](DWORD access, DWORD disposition, DWORD share) {
    return UniqueHandle(::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
  };
  // Why what is open is not a plain file with one name; "" when it is.
  auto whyNot = [&path](HANDLE h) -> std::string {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) throw LastError(path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return "it is a link or a junction";
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "it is a folder";
    if (info.nNumberOfLinks != 1) return "it has a second name (a hard link)";
    return "";
  };
  UniqueHandle file = openName(FILE_APPEND_DATA | FILE_WRITE_DATA, OPEN_ALWAYS, FILE_SHARE_READ);
  if (!file.ok()) throw LastError(path);
  if (const std::string why = whyNot(file.get()); !why.empty()) {
    if (!replace || why == "it is a folder") {
      throw AppError(ERROR_ACCESS_DENIED, path + " is not written: " + why);
    }
    if (!file.Close()) throw LastError(path);
    // Removed through a handle of its own, looked at again: the entry that goes is a link
    // or a second name, never what it points to.
    UniqueHandle gone =
        openName(DELETE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    FILE_DISPOSITION_INFO remove{TRUE};
    if (!gone.ok() || whyNot(gone.get()) != why ||
        !::SetFileInformationByHandle(gone.get(), FileDispositionInfo, &remove, sizeof remove) ||
        !gone.Close()) {
      throw AppError(ERROR_ACCESS_DENIED,
                     path + " is not written: " + why + ", and it cannot be removed");
    }
    WriteText(path, text, GENERIC_WRITE, CREATE_NEW);
    return;
  }
  if (replace) {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(file.get(), FileEndOfFileInfo, &end, sizeof end)) {
      throw LastError(path);
    }
  }
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) throw LastError(path);
  WriteAll(file.get(), text.data(), text.size(), path);
  if (!file.Close()) throw LastError(path);
}

bool ReplaceFileAtomically(const std::string& path, const std::string& contents) {
  if (path.empty()) return false;
  DWORD attrs = AttributesOf(path);
  bool exists = attrs != kNoAttributes;
  // The system refuses to replace a read-only file, and a folder is no file to replace.
  if (exists && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;

  const std::string tmp = ReplacementName(path);
  // A name left by an earlier attempt that did not end is ours to take over.
  ::SetFileAttributesA(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
  auto fail = [&tmp]() {
    ::SetFileAttributesA(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileA(tmp.c_str());
    return false;
  };
  try {
    // On the disk before the rename (written through) can name it.
    WriteText(tmp, contents, GENERIC_WRITE, CREATE_ALWAYS, Flush::kYes);
  } catch (const AppError&) {
    return fail();
  }
  if (exists) {
    if (!CopyAccessList(path, tmp)) return fail();
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if ((attrs & kept) != 0 && !::SetFileAttributesA(tmp.c_str(), attrs & kept)) return fail();
  }
  if (!::MoveFileExA(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail();
  }
  return true;
}

std::string ReplacementName(const std::string& path) {
  return path + ".qlstep1-tmp";
}

std::string DirName(const std::string& path) {
  std::size_t root = RootLength(path);
  std::size_t end = EndWithoutSeps(path, root);
  std::size_t sep = LastSep(path, root, end);
  if (sep == std::string::npos) return root > 0 ? path.substr(0, root) : ".";
  std::size_t stop = sep;
  while (stop > root && IsSep(path[stop - 1])) --stop;
  return path.substr(0, stop);
}

std::string BaseName(const std::string& path) {
  std::size_t root = RootLength(path);
  std::size_t end = EndWithoutSeps(path, root);
  std::size_t sep = LastSep(path, root, end);
  std::size_t start = sep == std::string::npos ? root : sep + 1;
  return path.substr(start, end - start);
}

namespace {

// The programs that hold the file open, as the Restart Manager names them; "" when it
// cannot tell (Wine's, for one, knows none).
std::string HoldersOf(const std::string& path) {
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return "";
  std::string names;
  const int length = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 1)), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), length);
  LPCWSTR files[] = {wide.c_str()};
  if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    std::vector<RM_PROCESS_INFO> found;
    DWORD rc = ERROR_MORE_DATA;
    for (int tries = 0; tries < 3 && rc == ERROR_MORE_DATA; ++tries) {
      found.resize(needed);
      count = needed;
      rc = ::RmGetList(session, &needed, &count, found.empty() ? nullptr : found.data(), &reasons);
    }
    if (rc == ERROR_SUCCESS) {
      for (UINT i = 0; i < count && i < found.size(); ++i) {
        char name[CCH_RM_MAX_APP_NAME + 1] = {};
        ::WideCharToMultiByte(CP_ACP, 0, found[i].strAppName, -1, name, sizeof name, nullptr,
                              nullptr);
        if (name[0] == '\0') continue;
        names += (names.empty() ? "" : ", ") + std::string(name) + " (process " +
                 std::to_string(found[i].Process.dwProcessId) + ")";
      }
    }
  }
  ::RmEndSession(session);
  return names;
}

}  // namespace

std::string ReplaceProblem(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "";
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Opened for deletion and shared with nobody: what the replacement needs, asked without
  // doing it. A program that runs from the file, or holds it open, keeps this from working.
  HANDLE file = ::CreateFileA(path.c_str(), DELETE | (readOnly ? FILE_WRITE_ATTRIBUTES : 0), 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return FolderWriteProblem(DirName(path));
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    const std::string holders = HoldersOf(path);
    return "it is in use by " + (holders.empty() ? std::string("another program") : holders);
  }
  if (error == ERROR_ACCESS_DENIED) {
    return readOnly ? "it is read-only, and this user may not reset the attribute"
                    : "this user may not replace it";
  }
  return win32::ErrorText(error);
}

std::string FolderWriteProblem(const std::string& folder) {
  // A handle to the folder with the rights to add and remove entries: the system checks
  // them against the folder's access list when it opens it, and nothing changes.
  HANDLE dir =
      ::CreateFileA(folder.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) {
    return "the folder " + folder + " may not be written: " + win32::ErrorText(::GetLastError());
  }
  ::CloseHandle(dir);
  return "";
}

std::optional<std::uint64_t> FreeBytes(const std::string& folder) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

bool HardLinksPossible(const std::string& folder) {
  // The volume's root: "C:\\" of "C:\\x\\y", or the share of a UNC path.
  char root[MAX_PATH] = {};
  if (!::GetVolumePathNameA(folder.c_str(), root, sizeof root)) return false;
  DWORD flags = 0;
  if (!::GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return false;
  }
  return (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

}  // namespace ql::fs
