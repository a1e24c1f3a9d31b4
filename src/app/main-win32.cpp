// qlstep1.exe: the first step of the setup wizard, on Windows: its window or, with
// --unattended, the run without one (app/qlstep1_args.h).

#include <functional>
#include <string>
#include <vector>

#include "app/program_main.h"
#include "run/window.h"

#include "platform/win32.h"

namespace {

// Ctrl+C, Ctrl+Break and a closed console end an unattended run as Cancel does.
volatile LONG g_stopRequested = 0;

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
  ::InterlockedExchange(&g_stopRequested, 1);
  return TRUE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
  ql::PlatformEntry platform;
  // A GUI program: what it says goes to the console it was started from, if any.
  platform.beforeOutput = ql::win32::UseParentConsole;
  platform.catchStopRequests = [] {
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    return std::function<bool()>(
        [] { return ::InterlockedCompareExchange(&g_stopRequested, 0, 0) != 0; });
  };
  platform.showStartFailure = [](const std::string& why) {
    MessageBoxA(nullptr, why.c_str(), ql::kFormCaption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  };
  return ql::ProgramMain(std::vector<std::string>(__argv + 1, __argv + __argc), platform);
}
