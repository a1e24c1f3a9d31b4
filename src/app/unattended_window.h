// The wizard without a window: the same form and logic, driven through a window that does
// what a person at the screen would do by a fixed policy and says on stderr what the window
// would show. The program runs it for "qlstep1 --unattended" (app/qlstep1_args.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/wizard_window.h"

namespace ql {

/// The exit codes of an unattended run. They never change meaning: scripts depend on them.
enum UnattendedExit : int {
  kExitSetUp = 0,
  kExitUnexpectedError = 1,
  kExitBadCommandLine = 2,
  kExitAlreadySetUp = 3,
  kExitServiceUnavailable = 4,
  kExitInvalidClientId = 5,
  kExitNameNotExpected = 6,
  kExitRequiredFilesMissing = 7,
  kExitAlreadyRunning = 8,
  kExitServerUnreachable = 9,
  kExitSetupFailed = 10,
  kExitServerRefused = 11,
  kExitEarlierRunNotUndone = 12,
  kExitStopped = 13,
  kExitBlocked = 14,
  kExitNoProgramFolder = 15,
};

/// The exit code that stands for the logic's outcome.
[[nodiscard]] int ExitCodeOf(Outcome outcome);

/// What the unattended window does in place of the person.
struct UnattendedPolicy {
  /// Typed into the client ID box, character by character, as a person types it.
  std::string clientId;
  /// The account's name must be this one (letter case and surrounding blanks aside); empty:
  /// any account is accepted.
  std::string expectName;
  /// Retry answers to a failed exchange with the update server, each after the pause, from
  /// one button press on; then Cancel.
  int retries = 3;
  std::chrono::milliseconds retryPause{3000};
  /// A workstation that is already set up ends with kExitSetUp instead of kExitAlreadySetUp,
  /// for tools that take every other code for a failure.
  bool alreadySetUpOk = false;
  /// True once the run has been asked to stop (a termination signal); checked between the
  /// steps, and the run then ends as Cancel ends it.
  std::function<bool()> stopRequested;
};

/// The window that runs the wizard by the policy. Its RunEvents presses the buttons; the
/// process ends with the exit code of how the run ended (UnattendedExit).
[[nodiscard]] std::unique_ptr<WizardWindow> MakeUnattendedWindow(UnattendedPolicy policy);

}  // namespace ql
