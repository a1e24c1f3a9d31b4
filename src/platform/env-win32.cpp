#include "platform/win32.h"

#include <vector>

#include "platform/env.h"

namespace ql::env {

namespace {

// Calls a system function that fills a buffer and returns the length it needs when the
// buffer is too small; "" when it fails.
template <typename Fill>
std::string FromBuffer(Fill fill) {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(n + 1);
  }
}

}  // namespace

std::string Get(const std::string& name) {
  return FromBuffer([&name](char* buf, DWORD size) {
    return ::GetEnvironmentVariableA(name.c_str(), buf, size);
  });
}

std::string RunningProgramPath() {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw win32::LastError("GetModuleFileNameA");
    // A full buffer means the name was cut short.
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

std::string SystemDirectory() {
  return FromBuffer([](char* buf, DWORD size) { return ::GetSystemDirectoryA(buf, size); });
}

std::string WindowsDirectory() {
  return FromBuffer([](char* buf, DWORD size) { return ::GetWindowsDirectoryA(buf, size); });
}

// TEMP is the only temporary folder the program looks at here.
std::string FallbackTempDirectory() {
  return "";
}

}  // namespace ql::env

namespace ql::env {

std::string TextViewerCommand() {
  return "NOTEPAD.EXE ";
}

}  // namespace ql::env

namespace ql::env {

int UpperCaseCharacter(int code) {
  if (code <= 0 || code > 0xff) return code;
  char text[2] = {static_cast<char>(code), '\0'};
  ::CharUpperBuffA(text, 1);  // the ANSI code page's own capitals
  return static_cast<unsigned char>(text[0]);
}

bool PrintableCharacter(int code) {
  // The ANSI code pages use 0x80 to 0x9f for characters (the euro sign, quotes, ...).
  return code >= 0x20 && code <= 0xff && code != 0x7f;
}

std::vector<int> CodePageCharacters(const std::string& text) {
  std::vector<int> codes;
  codes.reserve(text.size());
  for (const char c : text) codes.push_back(static_cast<unsigned char>(c));
  return codes;
}

std::string CodePageText(const std::vector<int>& codes) {
  std::string text;
  for (const int code : codes) {
    if (code > 0 && code <= 0xff) text += static_cast<char>(code);
  }
  return text;
}

}  // namespace ql::env
