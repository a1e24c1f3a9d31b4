// The workstation's settings as an administrator's tools give them (qlstep1 --configure, which
// the Windows installer runs): the update server and the vendor's manifest keys in the
// program's settings file, the FTP server and its port in the FTP program's, and the FTP
// password, which comes on standard input only. Every value is checked before anything is
// written, and each one changes its own line: the rest of each file stays as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ql {

struct AppInfo;

/// One key to write, named as its file names it, and its value.
struct SettingValue {
  std::string key;
  std::string value;
};

/// The key as its file spells it for a name given in any letter case ("updateserverurl" ->
/// "UpdateServerUrl"); "" for a key that is not given this way.
[[nodiscard]] std::string ConfigurableSettingKey(const std::string& name);

/// Why the value cannot be written to the key ("" when it can; an empty value writes
/// nothing and is never refused): a control character anywhere, an update server that is not
/// an http:// or https:// address, a manifest key that is not the Base64 of a 32-byte
/// public key, an FTP server that is not a host name or address, a port outside 1 to 65535.
[[nodiscard]] std::string SettingValueProblem(const std::string& key, const std::string& value);

/// Why the FTP password cannot be written ("" when it can): empty, a control character, more
/// than the 254 characters the settings file gives back, blanks at either end or a pair of
/// quotes around it (the file's reader drops both).
[[nodiscard]] std::string FtpPasswordProblem(const std::string& password);

/// Makes the settings files beside the program app (NAME.INI, NAME.CFG, kovftp.ini) from its
/// sample settings when they are missing, then writes each value that is not empty and the
/// FTP password when there is one. A file made here, and the settings file the password goes
/// to, are kept from other users' eyes (fs::KeepFromOthers). The values must have been
/// checked (SettingValueProblem, FtpPasswordProblem). Returns a line for each thing done,
/// never the password. Throws AppError saying what stood in the way; the files it made are
/// removed again.
std::vector<std::string> ConfigureWorkstation(const AppInfo& app,
                                              const std::vector<SettingValue>& values,
                                              const std::optional<std::string>& ftpPassword);

}  // namespace ql
