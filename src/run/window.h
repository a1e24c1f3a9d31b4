// The thin window interface that the form's logic talks to. The program implements it
// with FLTK (Win32 on Windows) and, for a run without a screen, with a window that answers
// by a fixed policy; tests implement it with a scripted window that records what was shown
// and answers message boxes from a script.
#pragma once

#include <string>

namespace ql {

/// The wizard window's caption, also the title of its closing messages.
inline constexpr const char* kFormCaption = "Quillon Update Services - Initial Setup Step";

/// The controls of the wizard window.
enum class Control {
  kLabel2,
  kTxtClientID,
  kLblCustomer,
  kLblAddress,
  kLblCity,
  kLblStateZip,
  kLblPhone,
  kCmdSubmit,
  kCmdCancel,
  kTxtStatus,
  kLblStatus,
  kLblMessage,
};

enum class MsgIcon { kNone, kError, kExclamation, kQuestion, kInformation };
enum class MsgButtons { kOk, kRetryCancel };
enum class MsgAnswer { kOk, kRetry, kCancel };

/// How a run of the wizard comes to its end, as far as the logic knows it. The logic tells the
/// window just before it says so to the person (or ends the process); the last one told
/// holds. A window on the screen leaves the rest to the person; a window without one makes
/// its exit code of it.
enum class Outcome {
  kSetUp,               // every file installed and the client number recorded
  kUnexpectedError,     // an error none of the handlers expected
  kAlreadySetUp,        // the product's settings hold a client number already
  kServiceUnavailable,  // the update service says it is closed
  kInvalidClientId,     // the update server does not know the client ID
  kServerRefused,       // the update server reported a problem, or its reply cannot be used
  kRequiredFilesMissing,
  kAlreadyRunning,       // another copy of the wizard runs on this workstation
  kServerUnreachable,    // no usable answer from the update server, retries and all
  kSetupFailed,          // the setup run failed; the product folder is as it was
  kEarlierRunNotUndone,  // a run that did not end left changes that could not be taken back
  kBlocked,              // the checks before the run found what stands in its way
};

/// A size or a position in twips (15 to a pixel).
struct Twips {
  int width = 0;
  int height = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  /// Shows a modal message box and returns the button pressed. Closing the box without a
  /// button counts as Cancel where there is one, else as OK.
  virtual MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                               const std::string& title) = 0;

  /// Caption of a label or button, text of a text box.
  [[nodiscard]] virtual std::string GetText(Control control) = 0;
  virtual void SetText(Control control, const std::string& text) = 0;

  /// Selects part of a text box's text (start and length in characters).
  virtual void SetSelection(Control control, int start, int length) = 0;
  virtual void SetFocus(Control control) = 0;

  /// Draws the control now, although the program keeps the thread busy.
  virtual void Repaint(Control control) = 0;

  virtual void SetEnabled(Control control, bool enabled) = 0;

  /// A text box whose text the person may select and copy but not change.
  virtual void SetReadOnly(Control control, bool readOnly) = 0;

  [[nodiscard]] virtual Twips ScreenSize() = 0;
  /// The window's outer size.
  [[nodiscard]] virtual Twips WindowSize() = 0;
  /// Moves the window's top left corner to the position, in twips.
  virtual void Move(int left, int top) = 0;

  /// The hourglass (true) or the normal arrow (false) as the screen's mouse pointer.
  virtual void SetBusy(bool busy) = 0;

  /// Hides and releases the window.
  virtual void Unload() = 0;

  /// The logic's note of how the run is ending (see Outcome); nothing by default.
  virtual void NoteOutcome(Outcome /*outcome*/) {}

  /// The logic's note of where the run log is, once the settings name it; nothing by default.
  virtual void NoteRunLog(const std::string& /*path*/) {}

  /// False when nobody reads documents the program opens for the person (the run log): the
  /// logic then leaves them unopened.
  [[nodiscard]] virtual bool OpensDocuments() { return true; }

  /// Ends the process at once. Does not return.
  [[noreturn]] virtual void EndProcess() = 0;
};

}  // namespace ql
