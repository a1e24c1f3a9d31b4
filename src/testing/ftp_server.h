// The FTP side of the tests (kovftp's own, the whole run's, the benchmarks): the FTP server
// of tools/ftpserver.py on a loopback port, how this platform's FTP client shows in it, and
// test bytes and files. One implementation per platform (ftp_server-posix.cpp,
// ftp_server-win32.cpp).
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
#include "testing/child_process.h"

namespace ql::testing {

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

}  // namespace ql::testing
