// The process-wide settings record: fixed names and titles, the update service's FTP
// account, the update server's address and the internet-access choice. Filled once at
// start (update_client/program_settings.h); read everywhere.
#pragma once

#include <string>

namespace ql {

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

}  // namespace ql
