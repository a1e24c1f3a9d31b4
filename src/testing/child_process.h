// A child program for tests, owned by the object that started it: started with its standard
// streams going where the test says, ended and waited for when the object goes. One
// implementation per platform (child_process-posix.cpp, child_process-win32.cpp).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ql::testing {

/// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// Where one of a child's standard streams goes.
struct Stream {
  enum class Kind {
    kNull,        // the null device
    kReadFile,    // stdin read from path
    kWriteFile,   // written to path, which starts empty
    kAppendFile,  // appended to path
    kPipe,        // a pipe this process holds (POSIX only)
    kAsStdout,    // stderr: wherever stdout goes
  };
  Kind kind = Kind::kNull;
  std::string path;

  [[nodiscard]] static Stream Null() { return {}; }
  [[nodiscard]] static Stream ReadFile(std::string p) { return {Kind::kReadFile, std::move(p)}; }
  [[nodiscard]] static Stream WriteFile(std::string p) { return {Kind::kWriteFile, std::move(p)}; }
  [[nodiscard]] static Stream AppendFile(std::string p) {
    return {Kind::kAppendFile, std::move(p)};
  }
  [[nodiscard]] static Stream Pipe() { return {Kind::kPipe, {}}; }
  [[nodiscard]] static Stream AsStdout() { return {Kind::kAsStdout, {}}; }
};

/// The three standard streams of a child.
struct Redirects {
  Stream in;
  Stream out;
  Stream err;
};

struct ChildResult {
  std::optional<int> exitCode;  // nullopt: killed, ended by a signal or by the time limit
  bool timedOut = false;
  std::string out;  // what went to an output file (a kWriteFile or kAppendFile stdout)
  std::string err;  // the same for stderr
  std::chrono::duration<double> elapsed{};
  long maxRssKiB = 0;
};

/// A started child. argv[0] is the program: a path, or on POSIX a name looked up in PATH.
/// Throws std::runtime_error when it cannot be started. A child still running when the
/// object goes is killed and waited for.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const Redirects& io,
               const EnvChanges& env = {});
  /// stdin from the null device, stdout and stderr to files that start empty.
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
               const std::string& outPath, const std::string& errPath)
      : ChildProcess(argv, {Stream::Null(), Stream::WriteFile(outPath), Stream::WriteFile(errPath)},
                     env) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// Ends the child at once, as a crash or a person ending the task would; Wait() then
  /// reports no exit code.
  void Kill();

  /// Sends the child one of StopRequests(). Throws std::runtime_error when it cannot.
  void Request(const std::string& request);

  /// The child's process id; 0 once it has been waited for.
  [[nodiscard]] unsigned long Id() const;

  /// Whether the child's memory may end up in a core dump; nullopt where the platform has
  /// nothing of the kind to look at (Windows). On POSIX both the core size limit and the
  /// dumpable flag count; the flag shows only to a test that does not run as root.
  [[nodiscard]] std::optional<bool> Dumpable() const;

  /// The first line the child writes to a piped stdout, with its line end; what came before
  /// the pipe closed or limit passed when no whole line came. The pipe is closed afterwards:
  /// the child is expected to write nothing more there.
  std::string FirstLine(std::chrono::seconds limit);

  /// Closes this end of a piped stdin: the child reads the end of its input.
  void CloseInput();

  /// Waits for the end, killing the child once limit has passed since it started.
  ChildResult Wait(std::chrono::seconds limit);

  /// Waits until the child stops itself (SIGSTOP) or ends: true when it stopped, false when
  /// it ended (Wait() then reports how) or limit passed. POSIX only: throws
  /// std::runtime_error on Windows, where a program does not stop itself.
  bool WaitUntilStopped(std::chrono::seconds limit);

  /// Lets a stopped child go on (SIGCONT). POSIX only, as WaitUntilStopped().
  void Continue();

 private:
  /// Fills in what went to the output files.
  void CaptureOutput(ChildResult& result) const;

  struct Process;  // the platform's hold on the child
  std::unique_ptr<Process> process_;
  Redirects io_;
  std::chrono::steady_clock::time_point start_;
};

/// The requests to end a program that a test can send a child: SIGTERM, SIGINT and SIGHUP
/// on POSIX. None on Windows, where the console events that would do it reach only a
/// program that shares the sender's console.
[[nodiscard]] std::vector<std::string> StopRequests();

/// Ends at once a running child of this process whose program is `name` (with the
/// platform's suffix for programs), as a crash or a person ending the task would; false
/// when there is none.
bool KillChildProgram(const std::string& name);

/// Runs a program to its end (or kills it after limit) with its output captured in files
/// in folder.
inline ChildResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::string& folder,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildProcess child(argv, env, folder + fs::kPathSep + "child.out",
                     folder + fs::kPathSep + "child.err");
  return child.Wait(limit);
}

}  // namespace ql::testing
