/*
 * Holds a folder by an open Windows handle, and judges from owners and access lists whether
 * another user could change it. Folder::Open and Folder::Make go through OpenFolder, which refuses
 * links and whose share mode keeps the folder from being renamed, so paths built from path_ still
 * reach it. Make and CopyIn limit what they create to the current user through
 * MakeHandleOwnerOnly. NotOwnProblem asks the handle and OthersCanChange walks up the path, but
 * both end in SecurityProblem. RemoveEmpty gives up the handle, so it has to come last.
 */
#include "platform/win32.h"

#include <aclapi.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_error.h"
#include "platform/folder.h"
#include "platform/fs.h"

namespace ql::fs {

namespace {

using win32::LastError;
using win32::UniqueHandle;

// Rights that let their holder put files into a folder, or swap or change what is there.
constexpr DWORD kChangingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA |
                                  FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Rights on a folder above it that let their holder rename or remove what is below (making a
// folder of one's own beside it, which the root of a drive allows everyone, swaps nothing).
constexpr DWORD kSwappingRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// The token's user, as a SID in a buffer of its own.
std::vector<unsigned char> CurrentUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) throw LastError("token");
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above fails on purpose and only reports the size needed; if the size is still 0, that
  // is treated as an error.
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    throw LastError("token");
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  // The SID points into info, which is gone when the function returns, so its bytes are copied
  // out.
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return ::IsWellKnownSid(sid, type) != FALSE;
}

// This user, the administrators, the system, and the installer service: nobody else.
bool Trusted(PSID sid, PSID me) {
  if (::EqualSid(sid, me)) return true;
  // CREATOR OWNER is a placeholder for whoever owns the object, and SecurityProblem judges the
  // owner separately.
  if (IsWellKnown(sid, WinBuiltinAdministratorsSid) || IsWellKnown(sid, WinLocalSystemSid) ||
      IsWellKnown(sid, WinCreatorOwnerSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
  const auto* authority = ::GetSidIdentifierAuthority(sid);
  const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  // The order matters: the count is tested before the sub-authorities are read, because asking for
  // one past the end is undefined.
  return std::equal(std::begin(nt), std::end(nt), authority->Value) &&
         *::GetSidSubAuthorityCount(sid) == 6 && *::GetSidSubAuthority(sid, 0) == 80 &&
         *::GetSidSubAuthority(sid, 1) == 956008885u;
}

// Why the security of one file-system object lets another user change it; "" when not.
std::string SecurityProblem(PSID owner, PACL dacl, PSID me, DWORD rights, const std::string& path) {
  if (owner != nullptr && !Trusted(owner, me)) return path + " belongs to another user";
  // A missing list grants everyone full access. An empty list is the opposite: it grants nothing,
  // and the loop below finds no problem in it.
  if (dacl == nullptr) return path + " may be changed by everyone (it has no access list)";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) continue;
    const auto* header = static_cast<ACE_HEADER*>(raw);
    // Inherit-only entries apply to what is made below, not to this object. Deny entries are
    // passed over as well, so a right that one of them would cancel still counts as granted.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    // One shared bit is enough. A right to add subfolders, for example, is a problem under
    // kChangingRights but not under kSwappingRights.
    if ((ace->Mask & rights) != 0 && !Trusted(sid, me)) {
      return path + " may be written by users other than this one and the administrators";
    }
  }
  return "";
}

std::string HandleSecurityProblem(HANDLE handle, const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    return "the access list of " + path + " cannot be read";
  }
  // owner and dacl point into this descriptor, so it must live until SecurityProblem has returned.
  const win32::Owned<PSECURITY_DESCRIPTOR, ::LocalFree> sd(raw);
  std::vector<unsigned char> me = CurrentUser();
  return SecurityProblem(owner, dacl, me.data(), kChangingRights, path);
}

// An access list for this user alone, given to the object through its handle.
void MakeHandleOwnerOnly(HANDLE handle, const std::string& path) {
  std::vector<unsigned char> me = CurrentUser();
  PSID user = me.data();
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user);
  std::vector<unsigned char> buffer(aclSize);
  PACL acl = reinterpret_cast<PACL>(buffer.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) {
    throw LastError(path);
  }
  // PROTECTED keeps the parent's inheritable entries from being merged in. The new entry is not
  // inheritable itself, so files made in the folder do not receive it; CopyIn sets a list on each.
  // The handle must have been opened with WRITE_DAC.
  const DWORD rc = ::SetSecurityInfo(
      handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  if (rc != ERROR_SUCCESS) throw win32::Error(rc, path);
}

// Opens a folder itself, never what a junction or link under its name points to. The share
// mode leaves out deleting: while the handle is open, nobody renames or removes the folder.
HANDLE OpenFolder(const std::string& path, DWORD access) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, which lets the attribute check below see
  // it.
  HANDLE h = ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) throw LastError(path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    // The code is saved first because CloseHandle may overwrite it.
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    throw win32::Error(code, path);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(h);
    throw AppError(ERROR_DIRECTORY,
                   path + ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                               ? " is a junction or a link, not a folder; it is not followed"
                               : " is a file, not a folder"));
  }
  return h;
}

// READ_CONTROL is needed to read the access list. FILE_LIST_DIRECTORY also makes the share mode
// count, since Windows does not enforce it for a handle that asks for attributes only.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;

}  // namespace

void Folder::Close() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Folder Folder::Open(const std::string& path) {
  return Folder(reinterpret_cast<std::intptr_t>(OpenFolder(path, kFolderAccess)), path);
}

Folder Folder::Make(const std::string& path) {
  if (!::CreateDirectoryA(path.c_str(), nullptr)) throw LastError(path);
  // WRITE_DAC is asked for only here, where the list is about to be replaced. From this point made
  // owns the handle, so a throw below does not leak it.
  Folder made(reinterpret_cast<std::intptr_t>(OpenFolder(path, kFolderAccess | WRITE_DAC)), path);
  MakeHandleOwnerOnly(reinterpret_cast<HANDLE>(made.handle_), path);
  return made;
}

std::string Folder::NotOwnProblem() const {
  return HandleSecurityProblem(reinterpret_cast<HANDLE>(handle_), path_);
}

bool Folder::IsEmpty() const {
  // The handle keeps the folder from being renamed, so its path still names it.
  WIN32_FIND_DATAA found{};
  HANDLE find = ::FindFirstFileA((path_ + "\\*").c_str(), &found);
  // A folder that cannot be listed counts as not empty.
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") empty = false;
  } while (empty && ::FindNextFileA(find, &found));
  ::FindClose(find);
  return empty;
}

// The program flag changes nothing here, as the full access given to the user includes the right
// to execute.
void Folder::CopyIn(const std::string& from, const std::string& name, bool /*program*/) {
  const std::string to = path_ + "\\" + name;
  // Sharing for reading only keeps others from writing to the source during the copy.
  UniqueHandle in(::CreateFileA(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!in.ok()) throw LastError(from);
  // A new file or nothing: CREATE_NEW never opens what stands under the name.
  UniqueHandle out(::CreateFileA(to.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!out.ok()) throw LastError(to);
  // The list is narrowed while the file is still empty, and the share mode of 0 keeps others from
  // opening it until it is closed.
  MakeHandleOwnerOnly(out.get(), to);
  win32::CopyBytes(in.get(), out.get(), from, to);
  if (!::FlushFileBuffers(out.get())) throw LastError(to);
  // Closed by hand so that a failure is reported.
  if (!out.Close()) throw LastError(to);
}

void Folder::RemoveFile(const std::string& name) {
  const std::string path = path_ + "\\" + name;
  // The flag opens a link itself, so the link is deleted and not its target. A folder under the
  // name fails to open, as backup semantics are not asked for.
  UniqueHandle file(::CreateFileA(path.c_str(), DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) throw LastError(path);
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone)) {
    throw LastError(path);
  }
}

void Folder::Sync() {
  // Windows writes a folder's entries through (see SyncDirectory).
  SyncDirectory(path_);
}

void Folder::RemoveEmpty() {
  BY_HANDLE_FILE_INFORMATION mine{};
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), &mine)) {
    throw LastError(path_);
  }
  // The held handle does not share deletion, so the open for DELETE below would fail while it
  // exists. The object has no handle afterwards, even if a later step throws.
  Close();
  UniqueHandle again(OpenFolder(path_, DELETE | FILE_READ_ATTRIBUTES));
  BY_HANDLE_FILE_INFORMATION named{};
  // The name could have changed hands between the two opens. Volume serial number and file index
  // together identify a folder, so both must match.
  if (!::GetFileInformationByHandle(again.get(), &named) ||
      named.nFileIndexHigh != mine.nFileIndexHigh || named.nFileIndexLow != mine.nFileIndexLow ||
      named.dwVolumeSerialNumber != mine.dwVolumeSerialNumber) {
    throw AppError(ERROR_ALREADY_EXISTS,
                   path_ + " no longer names the folder that was made; it is left");
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  // Windows refuses this for a folder that still has entries. Otherwise the folder goes once its
  // last handle is closed.
  if (!::SetFileInformationByHandle(again.get(), FileDispositionInfo, &gone, sizeof gone)) {
    throw LastError(path_);
  }
}

// These two answers are fixed here, while on POSIX the first depends on whether root is running.
bool OthersCanChangeBlocks() {
  return false;
}

bool OthersCanChangeWarns() {
  return true;
}

std::string OthersCanChange(const std::string& folder) {
  std::vector<unsigned char> me = CurrentUser();
  // The folder, then each one above it up to the root.
  std::string path = AbsolutePath(folder);
  DWORD rights = kChangingRights;
  while (!path.empty()) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    // The call takes a pointer to non-const characters, hence the copy with its own terminator.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    if (::GetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
      return "the access list of " + path + " cannot be read";
    }
    const win32::Owned<PSECURITY_DESCRIPTOR, ::LocalFree> sd(raw);
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    // Another user's link would fail the owner test in SecurityProblem too; this only gives a
    // clearer message.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        owner != nullptr && !Trusted(owner, me.data())) {
      return path + " is a junction or link of another user's";
    }
    if (std::string why = SecurityProblem(owner, dacl, me.data(), rights, path); !why.empty()) {
      return why;
    }
    rights = kSwappingRights;
    const std::string parent = DirName(path);
    // At the root DirName gives the same path back, which ends the walk.
    if (parent == path) break;
    path = parent;
  }
  return "";
}

}  // namespace ql::fs
