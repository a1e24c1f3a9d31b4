// qlstep1.exe: the first step of the setup wizard, on Windows: its window or, with
// --unattended, the run without one (app/qlstep1_args.h).

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/qlstep1_args.h"
#include "app/run_wizard.h"
#include "app/unattended_window.h"
#include "common/window.h"

#include "platform/win32.h"

namespace {

// Ctrl+C, Ctrl+Break and a closed console end an unattended run as Cancel does.
volatile LONG g_stopRequested = 0;

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
  ::InterlockedExchange(&g_stopRequested, 1);
  return TRUE;
}

int RunUnattended(ql::UnattendedPolicy policy) {
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  policy.stopRequested = [] { return ::InterlockedCompareExchange(&g_stopRequested, 0, 0) != 0; };
  try {
    return ql::RunWizard({}, [&policy] { return ql::MakeUnattendedWindow(policy); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qlstep1: %s\n", e.what());
    return ql::kExitUnexpectedError;
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
  const std::vector<std::string> args(__argv + 1, __argv + __argc);
  if (!args.empty()) {
    // A GUI program: what it says goes to the console it was started from, if any.
    ql::win32::UseParentConsole();
    using Mode = ql::Qlstep1Command::Mode;
    const ql::Qlstep1Command command = ql::ParseQlstep1Args(args);
    switch (command.mode) {
      case Mode::kHelp:
        std::fputs(ql::Qlstep1Usage().c_str(), stdout);
        std::fflush(stdout);
        return 0;
      case Mode::kVersion:
        std::fputs(ql::Qlstep1Version().c_str(), stdout);
        std::fflush(stdout);
        return 0;
      case Mode::kBad:
        std::fprintf(stderr, "qlstep1: %s\n%s", command.error.c_str(), ql::Qlstep1Usage().c_str());
        std::fflush(stderr);
        return ql::kExitBadCommandLine;
      case Mode::kUnattended:
        return RunUnattended(command.policy);
      case Mode::kWindow:
        break;
    }
  }
  try {
    return ql::RunWizard();
  } catch (const std::exception& e) {
    // Only the window itself can fail here (the form's handlers report their own failures),
    // so there is nothing to tidy up.
    MessageBoxA(nullptr, (std::string("The setup wizard cannot start: ") + e.what()).c_str(),
                ql::kFormCaption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
  }
}
