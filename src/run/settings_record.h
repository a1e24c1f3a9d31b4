// The process-wide settings record: fixed names and titles, the update service's FTP
// account, the update server's address and the internet-access choice. Filled once at
// start (update_client/program_settings.h); read everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ql {

/// What a download of unknown size may come to unless the settings say otherwise.
inline constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{1024} * 1024 * 1024;
/// The largest [Service] MaxFileMegabytes taken: 1 TiB.
inline constexpr std::uint64_t kMostMaxFileMegabytes = std::uint64_t{1024} * 1024;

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
  /// The Ed25519 public keys that may sign the downloads' manifest, by their key in the
  /// program's settings file ("ManifestKey", "ManifestKey2", "ManifestKey3"), as written
  /// there (Base64). Keys left blank are not here; with none the downloads are not checked.
  std::map<std::string, std::string> ManifestKeys;
  /// [Service] RequireManifest: without a key or without a manifest the run fails instead of
  /// installing files that nothing vouches for.
  bool RequireManifest = false;
  /// [Service] MaxFileMegabytes, in bytes: the most the FTP program may fetch of a download
  /// whose size neither the manifest nor the FTP server tells (a server could otherwise fill
  /// the disk). 1 GiB unless set.
  std::uint64_t MaxFileBytes = kDefaultMaxFileBytes;
  /// Keys of the program's settings file that the program does not read, as "[Section] Key"
  /// (a misspelt or misplaced key would otherwise go unnoticed).
  std::vector<std::string> UnknownSettings;
  /// What the person must know of the settings before the lookup, but need not mend to go
  /// on (a missing settings file, the built-in server address); "" when nothing.
  std::string SettingsNotice;
  /// What makes the settings unusable for a run (a manifest key that is no key), one line
  /// each; the program cannot start with any.
  std::vector<std::string> SettingsProblems;
};

}  // namespace ql
