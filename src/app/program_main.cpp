#include "app/program_main.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/qlstep1_args.h"
#include "app/run_wizard.h"
#include "app/unattended_window.h"
#include "run/run_context.h"
#include "setup/program_folder.h"
#include "setup/workstation_settings.h"

namespace ql {

namespace {

int Print(std::FILE* to, const std::string& text, int exitCode) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
  return exitCode;
}

int MakeProgramFolderFor(const std::string& folder) {
  const AppInfo app = AppInfo::Current();
  try {
    std::string warning;
    const std::vector<std::string> made = MakeProgramFolder(app, folder, &warning);
    if (!warning.empty()) (void)Print(stderr, "qlstep1: warning: " + warning + "\n", 0);
    std::string text = "qlstep1: made the program folder " + folder + ", for this user only:\n";
    for (const std::string& file : made) text += "    " + file + "\n";
    text += "Set UpdateServerUrl, FtpPassword and ManifestKey in its " + app.ProgramName() +
            ".INI and FTPServer and FTPPortNo in its kovftp.ini, then run the wizard from it.\n";
    return Print(stdout, text, kExitSetUp);
  } catch (const std::exception& e) {
    return Print(stderr, std::string("qlstep1: cannot make the program folder: ") + e.what() + "\n",
                 kExitUnexpectedError);
  }
}

// The first line of standard input, without its line end; nullopt when it is longer than any
// password the settings file can give back, so that a stray file piped in is not taken whole.
std::optional<std::string> ReadFirstLine(std::FILE* from) {
  constexpr std::size_t kMost = 1024;
  std::string line;
  for (int c = std::fgetc(from); c != EOF && c != '\n'; c = std::fgetc(from)) {
    if (line.size() == kMost) return std::nullopt;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int ConfigureFor(const Qlstep1Command& command) {
  const AppInfo app = AppInfo::Current();
  // The settings belong beside a program the wizard may run from.
  if (const std::string problem = ProgramFolderProblem(app.folder); !problem.empty()) {
    return Print(stderr, "qlstep1: " + ProgramFolderAdvice(app, problem) + "\n",
                 kExitNoProgramFolder);
  }
  std::optional<std::string> password;
  if (command.ftpPasswordFromStdin) {
    password = ReadFirstLine(stdin);
    const std::string why = password ? FtpPasswordProblem(*password)
                                     : "the first line of standard input is too long for a "
                                       "password";
    if (!why.empty()) {
      if (password) std::fill(password->begin(), password->end(), '\0');
      return Print(stderr, "qlstep1: " + why + " (standard input); nothing was changed\n",
                   kExitBadCommandLine);
    }
  }
  int code = kExitSetUp;
  try {
    std::string text;
    for (const std::string& line : ConfigureWorkstation(app, command.settings, password)) {
      text += "qlstep1: " + line + "\n";
    }
    Print(stdout, text, 0);
  } catch (const std::exception& e) {
    code = Print(stderr, std::string("qlstep1: cannot set the settings: ") + e.what() + "\n",
                 kExitUnexpectedError);
  }
  // This copy of the password has done its work.
  if (password) std::fill(password->begin(), password->end(), '\0');
  return code;
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args, const PlatformEntry& platform) {
  using Mode = Qlstep1Command::Mode;
  if (!args.empty() && platform.beforeOutput) platform.beforeOutput();
  Qlstep1Command command = ParseQlstep1Args(args);
  switch (command.mode) {
    case Mode::kHelp:
      return Print(stdout, Qlstep1Usage(), 0);
    case Mode::kVersion:
      return Print(stdout, Qlstep1Version(), 0);
    case Mode::kBad:
      return Print(stderr, "qlstep1: " + command.error + "\n" + Qlstep1Usage(),
                   kExitBadCommandLine);
    case Mode::kMakeProgramFolder:
      return MakeProgramFolderFor(command.programFolder);
    case Mode::kConfigure:
      return ConfigureFor(command);
    case Mode::kUnattended:
    case Mode::kWindow:
      break;
  }
  // The wizard keeps its settings, its lock and the record of a run beside its program: a
  // folder of the system's packages, or one it cannot write, is no place to run from.
  const AppInfo app = AppInfo::Current();
  if (const std::string problem = ProgramFolderProblem(app.folder); !problem.empty()) {
    const std::string advice = ProgramFolderAdvice(app, problem);
    if (command.mode == Mode::kWindow && platform.showStartFailure) {
      platform.showStartFailure(advice);
      return kExitNoProgramFolder;
    }
    return Print(stderr, "qlstep1: " + advice + "\n", kExitNoProgramFolder);
  }
  switch (command.mode) {
    case Mode::kUnattended:
      // A request to stop ends the run as Cancel does; during the download it stops the FTP
      // helper too, and the run ends as a failed one.
      if (platform.catchStopRequests) command.policy.stopRequested = platform.catchStopRequests();
      try {
        return RunWizard(
            {}, [&command] { return MakeUnattendedWindow(command.policy); }, command.logFile);
      } catch (const std::exception& e) {
        return Print(stderr, std::string("qlstep1: ") + e.what() + "\n", kExitUnexpectedError);
      }
    default:
      break;
  }
  // Without a display there is no window; the run without one is the way, and is said.
  if (platform.displayProblem) {
    if (const std::string why = platform.displayProblem(); !why.empty()) {
      return Print(stderr,
                   "qlstep1: the window cannot open: " + why +
                       "\nTo set the workstation up without a window, run\n    qlstep1 "
                       "--unattended --client-id ID [--expect-name NAME]\n(qlstep1 --help tells "
                       "more).\n",
                   kExitUnexpectedError);
    }
  }
  try {
    return RunWizard(platform.beforeLoad, MakeWizardWindow, command.logFile);
  } catch (const std::exception& e) {
    // Only the window itself can fail here (the form's handlers report their own failures),
    // so there is nothing to tidy up.
    if (platform.showStartFailure) {
      platform.showStartFailure(std::string("The setup wizard cannot start: ") + e.what());
    }
    return 1;
  }
}

}  // namespace ql
