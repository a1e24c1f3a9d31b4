/*
 * Implements the test folder, the scoped environment variable and the file helpers on the Win32
 * API. The Sandbox constructor claims a folder name no one else has, the file methods build their
 * paths from it, and the destructor deletes the tree through RemoveTree, retrying while something
 * keeps it in place. StampOf and SetOldWriteTime share one way of opening a file, and IsOwnerOnly
 * compares a file's access list with the user of the process token. Handles, descriptors and lists
 * from the system are mostly held by owning wrappers, so a throw half way still frees them.
 */
#include "platform/win32.h"

#include <aclapi.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "testing/sandbox.h"

namespace ql::testing {

namespace {

// Call it straight after the failing function, since a later system call on this thread may
// replace the last error.
std::string ErrorOf(const std::string& what) {
  return what + ": " + win32::ErrorText(::GetLastError());
}

// Removes a folder and everything in it, read-only files included.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA entry{};
  HANDLE find = ::FindFirstFileA((dir + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      // Without this skip the recursion would go round in the same folder and climb into its
      // parent.
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // entry was filled before the attributes were reset above, so it still tells a folder from a
      // file.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(path);
      } else {
        ::DeleteFileA(path.c_str());
      }
    } while (::FindNextFileA(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryA(dir.c_str());
}

// Access 0 is enough to query metadata, and the backup flag is what lets CreateFileA open a folder
// too. Sharing everything avoids a clash with other handles that are already open. The caller must
// check ok().
win32::UniqueHandle OpenForAttributes(const std::string& path, DWORD access) {
  return win32::UniqueHandle(
      ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

Sandbox::Sandbox() {
  char temp[MAX_PATH + 1] = {};
  DWORD n = ::GetTempPathA(sizeof temp, temp);
  // A result above MAX_PATH is the size the buffer would need, not a length written. On success
  // the path ends in a backslash, so the name is appended directly.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error(ErrorOf("GetTempPathA"));
  // Shared by all sandboxes of the process, while the process id keeps concurrent test programs
  // apart: process 812 starts with qltest.812.0. A folder left by an earlier process with the same
  // id only costs one attempt.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = std::string(temp) + "qltest." + std::to_string(::GetCurrentProcessId()) +
                      "." + std::to_string(counter++);
    if (::CreateDirectoryA(dir.c_str(), nullptr)) {
      root_ = dir;
      return;
    }
    // Another number would not cure any other error, such as a missing TEMP folder, so the loop
    // stops at once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error(ErrorOf(dir));
  }
  throw std::runtime_error("no free sandbox name under " + std::string(temp));
}

Sandbox::~Sandbox() {
  // A program a test started may still be on its way out, and the system keeps a running
  // program's file: give it two seconds. What stays after that stays under TEMP.
  for (int attempt = 0; attempt < 40; ++attempt) {
    // Each pass walks the whole tree again and deletes what has been let go since the last one.
    RemoveTree(root_);
    if (::GetFileAttributesA(root_.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    ::Sleep(50);
  }
}

std::string Sandbox::Path(const std::string& relative) const {
  return root_ + "\\" + Native(relative);
}

std::string Sandbox::Write(const std::string& relative, const std::string& bytes) const {
  std::string p = Path(relative);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then is still seen by the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string Sandbox::MakeDir(const std::string& relative) const {
  std::string p = Path(relative);
  std::filesystem::create_directories(p);
  return p;
}

std::string Sandbox::Read(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Sandbox::Exists(const std::string& relative) const {
  return ::GetFileAttributesA(Path(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> Sandbox::List(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(relative.empty() ? root_ : Path(relative))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The program reads variables from the system's block (GetEnvironmentVariableA); getenv reads
// the C runtime's copy. Both get every change, so that neither side sees a stale value.
namespace {

// A null value removes the variable from both copies: SetEnvironmentVariableA does so for nullptr
// and _putenv_s for an empty string.
void SetBoth(const std::string& name, const std::string* value) {
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // With no buffer the call returns the size including the terminating null, and 0 for a variable
  // that is not set. For "abc" this gives 4 and the second call gives 3, so substr drops the null.
  DWORD size = ::GetEnvironmentVariableA(name_.c_str(), nullptr, 0);
  if (size > 0) {
    std::string buf(size, '\0');
    DWORD n = ::GetEnvironmentVariableA(name_.c_str(), buf.data(), size);
    had_ = true;
    old_ = buf.substr(0, n);
  }
  // _putenv_s cannot store an empty value, so an empty one is removed from both copies to keep
  // them alike.
  SetBoth(name_, value.empty() ? nullptr : &value);
}

ScopedEnv::~ScopedEnv() {
  SetBoth(name_, had_ && !old_.empty() ? &old_ : nullptr);
}

FileStamp StampOf(const std::string& path) {
  win32::UniqueHandle file = OpenForAttributes(path, 0);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.ok() || !::GetFileInformationByHandle(file.get(), &info)) {
    throw std::runtime_error(ErrorOf(path));
  }
  FileStamp stamp;
  // The file index comes in two halves: high 1 and low 2 make 4294967298.
  stamp.identity = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  // Counts 100-nanosecond ticks since 1601, so compare it only with other stamps taken on this
  // platform.
  stamp.writeTime =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  return stamp;
}

void SetOldWriteTime(const std::string& path) {
  win32::UniqueHandle file = OpenForAttributes(path, FILE_WRITE_ATTRIBUTES);
  // 2001-09-09, as the POSIX helper sets it.
  const std::uint64_t ticks = (std::uint64_t{1000000000} + 11644473600ull) * 10000000ull;
  // 11644473600 is the number of seconds from 1601 to 1970, which makes 126444736000000000 ticks,
  // split here into low and high halves. The null argument below leaves the creation time alone.
  FILETIME old{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!file.ok() || !::SetFileTime(file.get(), nullptr, &old, &old)) {
    throw std::runtime_error(ErrorOf(path));
  }
}

void MakeReadOnly(const std::string& path) {
  // The present attributes are read first so that adding the read-only one does not clear the
  // others.
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      !::SetFileAttributesA(path.c_str(), attrs | FILE_ATTRIBUTE_READONLY)) {
    throw std::runtime_error(ErrorOf(path));
  }
}

namespace {

// Returns the raw bytes of a TOKEN_USER. Its Sid points into the same buffer, so the caller must
// keep the vector for as long as it uses the Sid.
std::vector<unsigned char> CurrentUser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw std::runtime_error(ErrorOf("OpenProcessToken"));
  }
  win32::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The call above is expected to fail; it serves only to learn the size.
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
    throw std::runtime_error(ErrorOf("GetTokenInformation"));
  }
  return user;
}

}  // namespace

bool IsOwnerOnly(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = ::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &raw);
  // This function returns its error code rather than setting the last error, so ErrorOf would
  // report the wrong one.
  if (rc != ERROR_SUCCESS) throw std::runtime_error(path + ": " + win32::ErrorText(rc));
  // dacl points into this descriptor, so sd must live until the last use of dacl and the list is
  // not freed separately.
  const win32::Owned<PSECURITY_DESCRIPTOR, ::LocalFree> sd(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd.get(), &control, &revision)) {
    throw std::runtime_error(ErrorOf(path));
  }
  void* ace = nullptr;
  // The protected flag means that the folder's entries are not inherited. A null list grants
  // everyone full access, so it counts as not owner-only, and it has to be ruled out before
  // AceCount is read.
  if ((control & SE_DACL_PROTECTED) == 0 || dacl == nullptr || dacl->AceCount != 1 ||
      !::GetAce(dacl, 0, &ace)) {
    return false;
  }
  // Every entry starts with the same header, so the type can be read through this cast; Mask and
  // SidStart are looked at only once the type matches.
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  std::vector<unsigned char> user = CurrentUser();
  return allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
         (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
         ::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                    reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

void LetEveryoneChange(const std::string& folder) {
  // The security functions take the name as a non-const pointer, hence the writable,
  // null-terminated copy.
  std::vector<char> name(folder.begin(), folder.end());
  name.push_back('\0');
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = ::GetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &old, nullptr, &raw);
  if (rc != ERROR_SUCCESS) throw std::runtime_error(folder + ": " + win32::ErrorText(rc));
  const win32::Owned<PSECURITY_DESCRIPTOR, ::LocalFree> sd(raw);
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    throw std::runtime_error(ErrorOf("AllocateAndInitializeSid"));
  }
  const win32::Owned<PSID, ::FreeSid> sid(everyone);
  EXPLICIT_ACCESS_A entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  // Granting merges with the entries in old instead of replacing them, so those who already had
  // access keep it.
  entry.grfAccessMode = GRANT_ACCESS;
  // Files and folders created inside later inherit the entry.
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With the SID form this field carries a pointer to the SID, not a name.
  entry.Trustee.ptstrName = static_cast<LPSTR>(sid.get());
  PACL grown = nullptr;
  rc = ::SetEntriesInAclA(1, &entry, old, &grown);
  if (rc != ERROR_SUCCESS) throw std::runtime_error(folder + ": " + win32::ErrorText(rc));
  const win32::Owned<PACL, ::LocalFree> acl(grown);
  rc = ::SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                               nullptr, acl.get(), nullptr);
  if (rc != ERROR_SUCCESS) throw std::runtime_error(folder + ": " + win32::ErrorText(rc));
}

unsigned PermissionsOf(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw std::runtime_error(ErrorOf(path));
  // Leaves out bits such as archive and directory, so a read-only file with the archive bit, 0x21,
  // gives 0x1.
  return attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

HeldFile::HeldFile(std::string path) : path_(std::move(path)) {
  // Leaving out FILE_SHARE_DELETE is what makes deleting or renaming fail while the handle is
  // open. A folder cannot be opened without the backup flag, so held_ stays false for it.
  HANDLE h = ::CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  held_ = h != INVALID_HANDLE_VALUE;
  if (held_) handle_ = h;
}

void HeldFile::Release() {
  if (!held_) return;
  held_ = false;
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool KeepsAccessLists() {
  return !RunningUnderWine();
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace ql::testing
