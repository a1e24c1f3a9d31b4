// What qlstep1 is asked to do by its command line: show the window (no arguments), run the
// wizard unattended, make a program folder, set the settings beside it (--configure), or tell
// its usage or version. Both platforms' mains use it.
#pragma once

#include <string>
#include <vector>

#include "app/unattended_window.h"
#include "setup/workstation_settings.h"

namespace ql {

struct Qlstep1Command {
  enum class Mode { kWindow, kUnattended, kMakeProgramFolder, kConfigure, kHelp, kVersion, kBad };
  Mode mode = Mode::kWindow;
  /// kUnattended: what the window does in place of the person.
  UnattendedPolicy policy;
  /// kWindow, kUnattended: the run log's file (--log); "" for the temporary folder.
  std::string logFile;
  /// kMakeProgramFolder: the folder to make.
  std::string programFolder;
  /// kConfigure: the keys to write, as their files name them, each value checked
  /// (SettingValueProblem); an empty value changes nothing.
  std::vector<SettingValue> settings;
  /// kConfigure: the FTP password comes on standard input (--ftp-password-stdin).
  bool ftpPasswordFromStdin = false;
  /// kBad: what is wrong.
  std::string error;
};

/// The command for the arguments after the program's name; never throws for a bad one.
[[nodiscard]] Qlstep1Command ParseQlstep1Args(const std::vector<std::string>& args);

/// The usage text, exit codes and all, ended by a line end.
[[nodiscard]] std::string Qlstep1Usage();

/// "qlstep1 MAJOR.MINOR.REVISION", ended by a line end.
[[nodiscard]] std::string Qlstep1Version();

}  // namespace ql
