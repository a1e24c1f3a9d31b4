// The system's own private-profile calls: every rule of section and key lookup, quoting,
// the 255-character buffer and the in-place edit is theirs.
#include "platform/win32.h"

#include "common/ini_files.h"
#include "common/text.h"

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
  return ::WritePrivateProfileStringA(section.c_str(), key.c_str(),
                                      value ? value->c_str() : nullptr, fileName.c_str()) != FALSE;
}

}  // namespace ql
