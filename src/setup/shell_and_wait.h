// Starting a command line, waiting for it to end or not.
#pragma once

#include <string>

namespace ql {

/// The show state of a normal window with the focus.
inline constexpr int kNormalFocus = 1;

/// Starts CommandLine. With WaitForEnd, waits without a time limit until the program has
/// ended; a program that cannot be started is not an error then. Without it, returns at
/// once and throws AppError when the program cannot be started. Always returns true.
bool ShellAndWait(const std::string& CommandLine, int WindowStyle, bool WaitForEnd);

}  // namespace ql
