// qlstep1.exe: the first step of the setup wizard, on Windows.

#include <exception>
#include <string>

#include "app/run_wizard.h"
#include "common/window.h"

#include "platform/win32.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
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
