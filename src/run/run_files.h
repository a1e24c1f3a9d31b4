// The files of the wizard's run, named once: those beside the program, the run log's name
// (the log itself is in TEMP), and those in the product's program folder. The run, the
// start-up (the lock, the settle of an interrupted run, the checks) and the form all take
// their names from here.
#pragma once

#include <ctime>
#include <string>

namespace ql {

struct AppInfo;

/// The files beside the program, full paths; the program is NAME (its name in capitals).
struct RunFiles {
  std::string programSettings;  // NAME.INI: the administrator's settings of the program
  std::string lock;             // NAME.LCK: held while a copy of the program runs
  std::string journal;          // NAME.JNL: the record of the installation pass
  std::string requiredList;     // NAME.CFG: the files the product must have
  std::string ftpScript;        // NAME.CTL: the FTP script, rewritten as the list of files
  std::string digestReport;     // NAME.DIGESTS: the FTP program's report (digests, failures)
  std::string installedList;    // QL_STEP1.LST: the files installed, for people to read
  std::string ftpProgram;       // kovftp: the FTP program (the system adds .exe on Windows)
  std::string ftpSettings;      // kovftp.ini: the FTP program's settings, the account in a run
  std::string postProcessing;   // KOVSTEP1.INI: the administrator's post-processing programs
  // In the temporary folder, by name:
  std::string runLogName;         // NAME.LOG: the run log
  std::string checkScriptName;    // NAME.CHK: the list the FTP check asks after
  std::string checkManifestName;  // NAME.CHK.MANIFEST: the manifest the check fetches
};

/// The files of a run of the program app.
[[nodiscard]] RunFiles RunFilesOf(const AppInfo& app);

/// The product's settings file in its program folder (which ends in a separator), where the
/// run records the client number.
[[nodiscard]] std::string ProductSettingsFile(const std::string& productFolder);

/// The folders a run makes below the product's program folder: the downloads of the day
/// in UPDATE/SERVICE/<date digits>, the replaced files in its BACKUP (and BACKUP/<n> when an
/// earlier run of the day left one).
inline constexpr const char* kUpdateFolder = "UPDATE";
inline constexpr const char* kServiceFolder = "SERVICE";
inline constexpr const char* kBackupFolder = "BACKUP";

/// productFolder + UPDATE/SERVICE, without a trailing separator.
[[nodiscard]] std::string UpdateServiceFolder(const std::string& productFolder);

/// The download folder of a run started at that time: UpdateServiceFolder() + the date
/// digits, without a trailing separator.
[[nodiscard]] std::string DownloadFolder(const std::string& productFolder, const std::tm& when);

}  // namespace ql
