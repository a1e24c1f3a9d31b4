/*
 * Finds the system's folders and the product's folder and maps placeholder tokens to them. The
 * product's folder comes from an ini file in the Windows folder, so GetQuillonAppPath builds on
 * GetWindowsDir, and FolderOfPlaceholder builds on both.
 */
#include "run/qlglobal.h"

#include "formats/ini_files.h"
#include "formats/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "run/vbshare.h"

namespace ql {

namespace {

// The system calls fill a buffer of this size and report how much they wrote.
constexpr std::size_t kPathBuffer = 255;

}  // namespace

std::string GetSystemDir() {
  std::string dir = env::SystemDirectory().substr(0, kPathBuffer);
  // Adds a separator only where none is present, unlike GetWindowsDir, which appends one without
  // looking.
  return WithTrailingSep(dir);
}

std::string GetWindowsDir() {
  // The cut comes before the trim, so leading blanks count towards the 255 characters.
  std::string dir = env::WindowsDirectory().substr(0, kPathBuffer);
  return Trim(dir) + fs::kPathSep;
}

std::string GetQuillonAppPath(const std::string& appFolder) {
  std::string value =
      ReadIniString(GetWindowsDir() + "quillon.ini", "Quillon For Windows", "Program Directory");
  // A missing file, section or key ends up here as well as an empty value.
  if (value.empty()) return appFolder + fs::kPathSep;
  return value;
}

std::optional<std::string> FolderOfPlaceholder(const std::string& upperToken,
                                               const std::string& appFolder) {
  const std::string sep(1, fs::kPathSep);
  if (upperToken == "%TEMPDIR%") return GetTempDir(appFolder);
  if (upperToken == "%WINDIR%") return GetWindowsDir();
  if (upperToken == "%SYSDIR%") return GetSystemDir();
  if (upperToken == "%APPPATH%") return appFolder;
  if (upperToken == "%QUILLONAPPPATH%") return GetQuillonAppPath(appFolder);
  if (upperToken == "%QLWS%") {
    // The folder from the ini file may or may not end in a separator; WithTrailingSep makes "/q"
    // and "/q/" both give "/q/install/workstation22".
    return WithTrailingSep(GetQuillonAppPath(appFolder)) + "install" + sep + "workstation22";
  }
  if (upperToken == "%QLINS%") return WithTrailingSep(GetQuillonAppPath(appFolder)) + "install";
  return std::nullopt;
}

}  // namespace ql
