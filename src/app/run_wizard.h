// What the wizard program does on every platform, from building its window to the end of
// the window's events. The platform's main adds only what is its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/wizard_window.h"

namespace ql {

using WindowFactory = std::function<std::unique_ptr<WizardWindow>()>;

/// Builds the window (the platform's, or the one makeWindow makes) and the form on it, runs
/// the form's load handler, then shows the window and takes its events until it is gone.
/// beforeLoad, when given, runs once the window passes what the user does to the form,
/// before the load handler (a platform hooks its own close requests there). Returns the
/// program's exit code; the form may end the process itself. Throws AppError when the
/// window cannot be made. runLogFile, when not empty, is the run log's file instead of the
/// one in the temporary folder.
int RunWizard(const std::function<void(WizardWindow&)>& beforeLoad = {},
              const WindowFactory& makeWindow = MakeWizardWindow,
              const std::string& runLogFile = "");

}  // namespace ql
