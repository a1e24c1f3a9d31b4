// The program's entry, the same on every platform: the command line's choice of mode (help,
// version, a bad command line, the unattended run, the window) and the one place that catches
// what escapes a run. A platform's main passes only what is its own: its stop requests, its
// close requests, its console and its way to show that the window could not start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/wizard_window.h"

namespace ql {

struct PlatformEntry {
  /// Called before anything is printed, when the command line is not empty (a GUI program
  /// on Windows takes its parent's console). Unset: nothing to do.
  std::function<void()> beforeOutput;
  /// Called when the run is unattended: catches the platform's requests to stop and returns
  /// what the run asks whether one has come.
  std::function<std::function<bool()>()> catchStopRequests;
  /// Called with the window before its load handler (the platform hooks its close requests).
  std::function<void(WizardWindow&)> beforeLoad;
  /// Shows why the window could not start, the platform's way (a message box, stderr).
  std::function<void(const std::string&)> showStartFailure;
  /// Why no window can open ("" when one can), asked before the window is made. Unset: a
  /// window can always open.
  std::function<std::string()> displayProblem;
};

/// Runs the program for the command line's arguments (without the program's name) and
/// returns its exit code. Never throws.
int ProgramMain(const std::vector<std::string>& args, const PlatformEntry& platform);

}  // namespace ql
