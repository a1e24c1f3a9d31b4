// The process-wide settings record: fixed names and titles, the update service's FTP
// account, the update server's address and the internet-access choice.
#pragma once

#include <string>

namespace ql {

struct Session;

struct ProgramSettings {
  std::string ProgramFolder;
  std::string ProductFolderName;
  std::string RunLogName;
  std::string RequiredListName;
  std::string FtpScriptName;
  std::string ServiceTitle;
  std::string SupportContactText;
  std::string UpdateServerUrl;
  std::string FtpServer;
  std::string FtpUser;
  std::string FtpPassword;
  std::string FtpPassive;
  std::string FtpBinary;
  std::string FtpDestDir;
  std::string FtpProxy;
  std::string FtpPortNo;
  std::string InetAccessType;
  std::string InetProxyHttp;
  std::string ProductInstallPath;
};

/// The update server used when the program's settings file names none.
inline constexpr const char* kBuiltInUpdateServerUrl = "https://updates.kovsystems.com";
/// The update service's FTP host, written into the FTP program's settings while it has none.
inline constexpr const char* kBuiltInFtpServer = "ftp.kovsystems.com";

/// The program's own settings file: ProgramFolder + program name + ".INI".
[[nodiscard]] std::string ProgramIniPath(const Session& session);

/// Fills every field of session.settings except ProgramFolder (set before) and
/// ProductInstallPath, reading the [INet] and [Service] sections of the program's own
/// settings file, and writes the first run-log lines. An unexpected failure is reported
/// with ReportError; the fields not set by then stay empty.
void InitProgramSettings(Session& session);

}  // namespace ql
