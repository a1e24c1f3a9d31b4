// A real FTP server for tests: tools/ftpserver.py on a loopback port it picks free.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ql::testing {

class FtpServer {
 public:
  /// Starts serving root for the user; extra are further options of the server script.
  FtpServer(const std::string& root, const std::string& user, const std::string& password,
            const std::vector<std::string>& extra = {});
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;
  ~FtpServer();

  [[nodiscard]] int port() const { return port_; }

  /// Stops the server; its port then refuses connections.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

/// The path of the FTP server script (set by the build).
[[nodiscard]] std::string FtpServerScript();

}  // namespace ql::testing
