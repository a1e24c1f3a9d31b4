// The Windows half of the FTP test support, for test programs that run under Wine. The FTP
// server stays the Linux program it is, started through testing/unix_host.h.
#include "testing/unix_host.h"

#include <optional>

#include "testing/ftp_server.h"

#ifndef KOVFTP_SERVER_SCRIPT
#error "KOVFTP_SERVER_SCRIPT must name tools/ftpserver.py"
#endif
#ifndef KOVFTP_PYTHON
#error "KOVFTP_PYTHON must name the Python interpreter"
#endif

namespace ql::testing {

// WinINet asks for the classic data connections, keeps the CR LF line ends of a text download
// (they are Windows's own) and has no TLS for FTP. Wine's WinINet goes on waiting for a silent
// data connection after its handle is closed.
const ClientTraits kClient = {"PASV", "PORT", "\r\n", false, false};

struct FtpServerProcess::Process {
  std::optional<wine::UnixProcess> server;
};

FtpServerProcess::FtpServerProcess(const std::string& root, const std::string& user,
                                   const std::string& password, const std::string& logPath,
                                   const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), logPath_(logPath) {
  std::vector<std::string> argv = {KOVFTP_PYTHON, KOVFTP_SERVER_SCRIPT,
                                   "--root",      wine::UnixPath(root),
                                   "--user",      user,
                                   "--password",  password,
                                   "--port",      "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The log starts empty, as the POSIX side's does.
  WriteFile(logPath, "");
  process_->server.emplace(argv, "", logPath);
  std::optional<std::string> line = process_->server->FirstLine(std::chrono::seconds(30));
  if (line && line->rfind("PORT ", 0) == 0) port_ = std::stoi(line->substr(5));
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("the FTP server did not start: " + line.value_or("") + Log());
  }
}

FtpServerProcess::~FtpServerProcess() {
  Stop();
}

void FtpServerProcess::Stop() {
  process_->server.reset();
}

std::string FtpServerProcess::Log() const {
  return ReadFile(logPath_).value_or("");
}

}  // namespace ql::testing
