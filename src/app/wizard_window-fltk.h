// What the FLTK window offers beyond the program's needs, for its tests on a display.
#pragma once

#include <memory>

#include "app/wizard_window.h"

namespace ql {

class FltkWizardWindow : public WizardWindow {
 public:
  /// True when the control shows its whole text: one line that fits inside it at the
  /// window's font (a label that wraps counts by its lines and height).
  [[nodiscard]] virtual bool ShowsWholeText(Control control) = 0;
};

/// The window MakeWizardWindow makes in the FLTK build.
[[nodiscard]] std::unique_ptr<FltkWizardWindow> MakeFltkWizardWindow();

}  // namespace ql
