#include "setup/shell_and_wait.h"

#include "platform/process.h"

namespace ql {

bool ShellAndWait(const std::string& CommandLine, int WindowStyle, bool WaitForEnd) {
  // The show state only matters for programs with a window of their own, and the platforms
  // here open them normally; it is kept for the callers' sake.
  (void)WindowStyle;
  if (WaitForEnd) {
    // The exit code is read and dropped: callers judge a child by what it leaves behind.
    (void)process::RunAndWait(CommandLine);
  } else {
    process::StartDetached(CommandLine);
  }
  return true;
}

}  // namespace ql
