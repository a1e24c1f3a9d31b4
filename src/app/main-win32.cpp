// qlstep1.exe: the first step of the setup wizard, on Windows.

#include <chrono>
#include <clocale>
#include <exception>
#include <memory>
#include <string>

#include "app/win32_window.h"
#include "common/run_context.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "wizard/frm_step1.h"

#include "platform/win32.h"

int WINAPI WinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, LPSTR /*commandLine*/,
                   int /*show*/) {
  // Dates follow the user's settings; character classes and number parsing stay ASCII.
  std::setlocale(LC_TIME, "");

  try {
    const ql::SystemClock clock;
    // The update server gets a minute to answer each request.
    const std::unique_ptr<ql::HttpClient> inet = ql::MakeHttpClient(std::chrono::seconds(60));
    ql::Win32Window window;
    ql::FrmStep1 form(window, clock, *inet, ql::AppInfo::Current());
    window.SetHandlers(ql::HandlersFor(form));

    // The load handler may end the process, or show messages before the window appears.
    window.Dispatch([&form] { form.OnLoad(); });
    if (window.Show()) {
      window.SetFocus(ql::Control::kTxtClientID);
      return window.RunMessageLoop();
    }
    return 0;
  } catch (const std::exception& e) {
    // Only the window itself can fail here (the form's handlers report their own failures),
    // so there is nothing to tidy up.
    MessageBoxA(nullptr, (std::string("The setup wizard cannot start: ") + e.what()).c_str(),
                ql::kFormCaption, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return 1;
  }
}
