// The system's own private-profile calls: every rule of section and key lookup, quoting,
// the 255-character buffer and the in-place edit is theirs.
#include "platform/win32.h"

#include "formats/ini_files.h"
#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"

namespace ql {

namespace {

// The buffer a caller of the read gives: 254 characters and the terminating NUL.
constexpr DWORD kValueBuffer = 255;

}  // namespace

std::string ReadIniString(const std::string& fileName, const std::string& section,
                          const std::string& key) {
  char buf[kValueBuffer] = {};
  DWORD n = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buf, kValueBuffer,
                                       fileName.c_str());
  return std::string(buf, n);
}

bool WriteIniString(const std::string& fileName, const std::string& section, const std::string& key,
                    const std::optional<std::string>& value) {
  // An absent value removes the key. A write the system refuses leaves the file as it was.
  // A line break in a name or value would add lines, sections and keys of its own.
  if (BreaksLine(section) || BreaksLine(key) || (value && BreaksLine(*value))) {
    return false;
  }
  if (!::WritePrivateProfileStringA(section.c_str(), key.c_str(), value ? value->c_str() : nullptr,
                                    fileName.c_str())) {
    return false;
  }
  // The system writes the file in place and leaves it to the cache; a setting that must
  // outlive a power cut is forced to the disk here.
  try {
    ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, fileName.c_str());
    fs::SyncFile(fileName);
  } catch (const AppError&) {
    return false;
  }
  return true;
}

std::vector<std::string> ReadIniKeys(const std::string& fileName, const std::string& section) {
  // The key names come one after another, each ended by a NUL, the list by a second one.
  std::vector<char> buf(32767);
  const DWORD n = ::GetPrivateProfileStringA(section.c_str(), nullptr, "", buf.data(),
                                             static_cast<DWORD>(buf.size()), fileName.c_str());
  std::vector<std::string> keys;
  for (DWORD at = 0; at < n;) {
    std::string key(buf.data() + at);
    at += static_cast<DWORD>(key.size()) + 1;
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace ql
