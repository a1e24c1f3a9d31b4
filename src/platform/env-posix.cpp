#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/app_error.h"
#include "platform/env.h"

namespace ql::env {

std::string Get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string RunningProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw SystemError(errno, "/proc/self/exe");
  return std::string(buf, static_cast<std::size_t>(n));
}

// SYSDIR and WINDIR let a sandbox stand in for the system's folders.
std::string SystemDirectory() {
  std::string v = Get("SYSDIR");
  return v.empty() ? "/usr/lib" : v;
}

std::string WindowsDirectory() {
  std::string v = Get("WINDIR");
  return v.empty() ? "/etc" : v;
}

std::string FallbackTempDirectory() {
  return Get("TMPDIR");
}

}  // namespace ql::env

namespace ql::env {

std::string TextViewerCommand() {
  return "xdg-open ";
}

}  // namespace ql::env

namespace ql::env {

int UpperCaseCharacter(int code) {
  if (code >= 'a' && code <= 'z') return code - 'a' + 'A';
  // Latin-1: à to þ have their capitals 32 below, but for the division sign in between.
  if (code >= 0xe0 && code <= 0xfe && code != 0xf7) return code - 0x20;
  return code;
}

bool PrintableCharacter(int code) {
  // Latin-1: 0x80 to 0x9f are control characters.
  return (code >= 0x20 && code < 0x7f) || (code >= 0xa0 && code <= 0xff);
}

std::vector<int> CodePageCharacters(const std::string& text) {
  std::vector<int> codes;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80             ? 1
                       : (lead & 0xe0) == 0xc0 ? 2
                       : (lead & 0xf0) == 0xe0 ? 3
                       : (lead & 0xf8) == 0xf0 ? 4
                                               : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
      codes.push_back(kNotInCodePage);
      ++i;
      continue;
    }
    int code = length == 1 ? lead : lead & (0x7f >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = valid && (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms are not UTF-8: the shortest form of a character is its only form.
    static constexpr int kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || code < kLeast[length]) {
      codes.push_back(kNotInCodePage);
      ++i;
      continue;
    }
    codes.push_back(code <= 0xff ? code : kNotInCodePage);
    i += static_cast<std::size_t>(length);
  }
  return codes;
}

std::string CodePageText(const std::vector<int>& codes) {
  std::string text;
  for (const int code : codes) {
    if (code <= 0 || code > 0xff) continue;
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else {
      text += static_cast<char>(0xc0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  return text;
}

}  // namespace ql::env
