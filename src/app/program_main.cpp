#include "app/program_main.h"

#include <cstdio>
#include <exception>

#include "app/qlstep1_args.h"
#include "app/run_wizard.h"
#include "app/unattended_window.h"

namespace ql {

namespace {

int Print(std::FILE* to, const std::string& text, int exitCode) {
  std::fputs(text.c_str(), to);
  std::fflush(to);
  return exitCode;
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
    case Mode::kUnattended:
      // A request to stop ends the run as Cancel does; during the download it stops the FTP
      // helper too, and the run ends as a failed one.
      if (platform.catchStopRequests) command.policy.stopRequested = platform.catchStopRequests();
      try {
        return RunWizard({}, [&command] { return MakeUnattendedWindow(command.policy); });
      } catch (const std::exception& e) {
        return Print(stderr, std::string("qlstep1: ") + e.what() + "\n", kExitUnexpectedError);
      }
    case Mode::kWindow:
      break;
  }
  try {
    return RunWizard(platform.beforeLoad);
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
