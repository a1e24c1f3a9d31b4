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

}  // namespace ql::env
