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

/// What a program wrote to its standard output, and how it ended.
struct Captured {
  int exitCode = 0;
  std::string output;
};

/// Starts the command line as RunAndWait does, with input on the program's standard input
/// (closed after it: the program reads to its end) and its standard output captured; its
/// standard error is this program's. Waits until the program has ended, without a time
/// limit. The input never shows on a command line or in a file (it may be a secret).
/// nullopt when the program could not be started or did not exit normally. Never throws.
std::optional<Captured> RunWithInput(const std::string& commandLine, const std::string& input);

/// The whole of this program's standard input, read to its end ("" when there is none).
/// Never throws.
[[nodiscard]] std::string ReadStandardInput();

/// Writes the text to this program's standard output. False when it could not.
bool WriteStandardOutput(const std::string& text);

/// Passes a termination signal on to the program RunAndWait is waiting for, so that it ends
/// and the wait returns; after it, RunAndWait starts nothing more. Safe to call from a
/// signal handler. (Windows programs get no signals: there a close request reaches the
/// window, and this does nothing.)
void PassTerminationSignal(int signal);

/// Starts the command line with a normal, activated window and returns at once; the child
/// is reaped when it ends. Throws AppError when the program cannot be started.
void StartDetached(const std::string& commandLine);

}  // namespace ql::process
