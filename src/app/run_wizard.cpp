#include "app/run_wizard.h"

#include <chrono>
#include <clocale>
#include <memory>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "run/run_context.h"
#include "wizard/frm_step1.h"

namespace ql {

int RunWizard(const std::function<void(WizardWindow&)>& beforeLoad, const WindowFactory& makeWindow,
              const std::string& runLogFile) {
  // Dates follow the user's settings; character classes and number parsing stay ASCII.
  std::setlocale(LC_TIME, "");

  const SystemClock clock;
  // The update server gets a minute to answer each request.
  const std::unique_ptr<HttpClient> inet = MakeHttpClient(std::chrono::seconds(60));
  const std::unique_ptr<WizardWindow> window = makeWindow();
  FrmStep1 form(*window, clock, *inet, AppInfo::Current());
  // Made absolute now: the run changes its current folder.
  if (!runLogFile.empty()) form.run().log.UseFile(fs::AbsolutePath(runLogFile));
  window->SetHandlers(HandlersFor(form));
  if (beforeLoad) {
    beforeLoad(*window);
  }

  // The load handler may end the process, or show messages before the window appears.
  window->Dispatch([&form] { form.OnLoad(); });
  if (!window->Show()) {
    return 0;
  }
  window->SetFocus(Control::kTxtClientID);
  return window->RunEvents();
}

}  // namespace ql
