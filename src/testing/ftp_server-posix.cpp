#include "testing/ftp_server.h"

#include <csignal>
#include <stdexcept>

#ifndef KOVFTP_SERVER_SCRIPT
#error "KOVFTP_SERVER_SCRIPT must name tools/ftpserver.py"
#endif
#ifndef KOVFTP_PYTHON
#error "KOVFTP_PYTHON must name the Python interpreter"
#endif

namespace ql::testing {

// libcurl asks for the extended data connections, makes a text download's line ends the
// system's own, takes TLS when offered and breaks off a silent transfer itself.
const ClientTraits kClient = {"EPSV", "EPRT", "\n", true, true};

struct FtpServerProcess::Process {
  std::optional<ChildProcess> server;
};

FtpServerProcess::FtpServerProcess(const std::string& root, const std::string& user,
                                   const std::string& password, const std::string& logPath,
                                   const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), logPath_(logPath) {
  std::vector<std::string> argv = {
      KOVFTP_PYTHON, KOVFTP_SERVER_SCRIPT, "--root", root,     "--user",
      user,          "--password",         password, "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());

  // The server ends when its stdin closes, so it cannot outlive a test that crashes.
  process_->server.emplace(argv,
                           Redirects{Stream::Pipe(), Stream::Pipe(), Stream::WriteFile(logPath)});
  const std::string line = process_->server->FirstLine(std::chrono::seconds(30));
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  if (port_ <= 0) {
    std::string log_text = Log();
    Stop();
    throw std::runtime_error("the FTP server did not start: " + line + log_text);
  }
}

FtpServerProcess::~FtpServerProcess() {
  Stop();
}

void FtpServerProcess::Stop() {
  if (!process_->server) return;
  if (process_->server->Id() != 0) {
    process_->server->Request("SIGTERM");
    (void)process_->server->Wait(std::chrono::hours(1));
  }
  process_->server.reset();
}

std::string FtpServerProcess::Log() const {
  return ReadFile(logPath_).value_or("");
}

}  // namespace ql::testing
