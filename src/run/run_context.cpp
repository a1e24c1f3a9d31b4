/*
 * Derives the program's folder and name from the path of the running program, and gives a run a
 * log call that survives a failed write and a cause line for its messages.
 */
#include "run/run_context.h"

#include "formats/text.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace ql {

std::string AppInfo::ProgramName() const {
  return UCase(exeName);
}

AppInfo AppInfo::Current() {
  std::string path = env::RunningProgramPath();
  std::string file = fs::BaseName(path);
  std::size_t dot = file.rfind('.');
  // Only the last extension goes, so "a.b.exe" gives "a.b"; a dot at position 0 stays, or ".tool"
  // would become empty.
  if (dot != std::string::npos && dot > 0) file.erase(dot);
  return AppInfo{fs::DirName(path), file};
}

void RunContext::LogIfPossible(const std::string& text) noexcept {
  try {
    Log(text);
  } catch (const std::exception&) {
    // The caller goes on without the line.
  }
}

std::string RunContext::CauseLine() const {
  return cause.empty() ? "" : kCrLf + std::string("Cause: ") + cause;
}

}  // namespace ql
