// The FTP program's settings file beside this program: the section of the update service
// and its account keys.
#pragma once

#include <string>

namespace ql {

struct RunContext;

/// The section of the FTP program's settings file that holds the update service.
inline constexpr const char* kFtpSection = "QL_Update_Service_Step1";

/// The FTP program's settings file of the run (run/run_files.h).
[[nodiscard]] std::string KovftpIniPath(const RunContext& run);

/// Creates the FTP program's settings file with the eight keys of the update service,
/// readable and writable by its owner only, when FileName cannot be opened. Logs what it
/// finds. An unexpected failure is reported with ReportError and gives false.
bool Check_KOVFTP_INI(RunContext& run, const std::string& FileName);

/// Writes the update service's account into the FTP program's settings, in a file kept from
/// others' eyes: the account keys always, the five others only while they are empty.
void PostFtpSettings(RunContext& run);

/// The settings a run would give the FTP program, for a check that writes nothing: the
/// KEY=VALUE lines (CR LF) of the account and of each key the file leaves blank, for the
/// FTP program's standard input, and the server and port they come to.
struct FtpSettingsToTry {
  std::string input;  // holds the password: never logged, never written to a file
  std::string server;
  std::string port;
};
[[nodiscard]] FtpSettingsToTry SettingsToTry(const RunContext& run);

/// True when an account key holds a value: a run that did not end left the account behind.
[[nodiscard]] bool AccountKeysLeft(const RunContext& run);

/// Removes the account keys (FTPUser, FTPPassword, FTPDestDir) from the update service's
/// section and leaves every other byte of the file as it was. Logs one line. An unexpected
/// failure is reported with ReportError.
void Remove_FTPSettings(RunContext& run);

}  // namespace ql
