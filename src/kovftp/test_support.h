// Real processes for kovftp's tests and benchmark: the FTP server of tools/ftpserver.py on
// a loopback port, and child programs run with their output captured. One implementation per
// platform (test_support-posix.cpp, test_support-win32.cpp), chosen in CMake.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ql::kovftp::testing {

/// tools/ftpserver.py serving root as user/password on 127.0.0.1, on a port it picks.
/// Killed when the object goes; its stderr (the server's log) goes to logPath. On Windows
/// the server runs under Wine as the Linux program it is, with the Linux python. Throws
/// std::runtime_error when the server does not start.
class FtpServerProcess {
 public:
  FtpServerProcess(const std::string& root, const std::string& user, const std::string& password,
                   const std::string& logPath, const std::vector<std::string>& extra = {});
  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;
  ~FtpServerProcess();

  [[nodiscard]] int port() const { return port_; }
  /// What the server has logged so far.
  [[nodiscard]] std::string Log() const;

  /// Stops the server; its port then refuses connections.
  void Stop();

 private:
  struct Process;  // the platform's hold on the server
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string logPath_;
};

/// Ends at once a running child of this process whose program is `name` (with the
/// platform's suffix for programs), as a crash or a person ending the task would; false
/// when there is none.
bool KillChildProgram(const std::string& name);

struct ChildResult {
  std::optional<int> exitCode;  // nullopt: killed, or ended by the time limit
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::duration<double> elapsed{};
  long maxRssKiB = 0;
};

/// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// A started child whose stdout and stderr go to files. Throws std::runtime_error when it
/// cannot be started.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& outPath,
        const std::string& errPath);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  /// Ends the child at once, as a crash or a person ending the task would; Wait() then
  /// reports no exit code.
  void Kill();

  /// The child's process id; 0 once it has been waited for.
  [[nodiscard]] unsigned long Id() const;

  /// Sends the child one of StopRequests(). Throws std::runtime_error when it cannot.
  void Request(const std::string& request);

  /// Whether the child's memory may end up in a core dump; nullopt where the platform has
  /// nothing of the kind to look at (Windows). On POSIX both the core size limit and the
  /// dumpable flag count; the flag shows only to a test that does not run as root.
  [[nodiscard]] std::optional<bool> Dumpable() const;

  /// Waits for the end, killing the child after limit.
  ChildResult Wait(std::chrono::seconds limit);

 private:
  struct Process;  // the platform's hold on the child
  std::unique_ptr<Process> process_;
  std::string outPath_;
  std::string errPath_;
  std::chrono::steady_clock::time_point start_;
};

/// The requests to end a program that kovftp turns into a stop of its run, as this
/// platform's tests can send them to a child: SIGTERM, SIGINT and SIGHUP on POSIX. None on
/// Windows, where the console events that stop kovftp.exe reach only a program that shares
/// the sender's console.
[[nodiscard]] std::vector<std::string> StopRequests();

/// Runs a program to its end (or kills it after limit) with its output captured in files
/// in folder.
inline ChildResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::string& folder,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  Child child(argv, env, folder + fs::kPathSep + "child.out", folder + fs::kPathSep + "child.err");
  return child.Wait(limit);
}

/// Where the FTP client of this platform (libcurl on POSIX, WinINet on Windows) shows
/// differently in the server's log and in what arrives.
struct ClientTraits {
  const char* passiveCommand;  // how it asks for a passive data connection ("EPSV", "PASV")
  const char* activeCommand;   // and for an active one ("EPRT", "PORT")
  const char* textLineEnd;     // a text download's line ends, as they arrive
  bool tls;                    // whether it takes TLS when the server offers it
  // Whether it can break off a download whose data connection has fallen silent. Under
  // Wine, WinINet cannot; the program then gives up as a whole, leaving what a killed run
  // leaves.
  bool breaksOffSilence;
};
extern const ClientTraits kClient;

/// Bytes that look random and hold every byte value, CR and LF included, so that any
/// change on the way shows.
[[nodiscard]] inline std::string TestBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x >> 56);
  }
  return bytes;
}

/// The whole file; nullopt when it cannot be read.
[[nodiscard]] inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Writes the bytes as the whole file. Throws std::runtime_error when it cannot.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace ql::kovftp::testing
