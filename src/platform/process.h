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

/// Passes a termination signal on to the program RunAndWait is waiting for, so that it ends
/// and the wait returns; after it, RunAndWait starts nothing more. Safe to call from a
/// signal handler. (Windows programs get no signals: there a close request reaches the
/// window, and this does nothing.)
void PassTerminationSignal(int signal);

/// Starts the command line with a normal, activated window and returns at once; the child
/// is reaped when it ends. Throws AppError when the program cannot be started.
void StartDetached(const std::string& commandLine);

}  // namespace ql::process
