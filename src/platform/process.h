// Starting other programs. One implementation per platform (process-posix.cpp,
// process-win32.cpp).
#pragma once

#include <optional>
#include <string>

namespace ql::process {

/// Starts the command line and waits until the program has ended, without a time limit.
/// Returns its exit code, or nullopt when it could not be started or did not exit normally.
/// Never throws.
std::optional<int> RunAndWait(const std::string& commandLine);

/// Starts the command line with a normal, activated window and returns at once; the child
/// is reaped when it ends. Throws AppError when the program cannot be started.
void StartDetached(const std::string& commandLine);

}  // namespace ql::process
