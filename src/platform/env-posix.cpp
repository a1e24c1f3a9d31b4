#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/app_error.h"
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
