// What every procedure of the program shares for one run: the window, the clock, the
// running program, the settings record and the run log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/clock.h"
#include "run/settings_record.h"
#include "run/vbshare.h"
#include "run/window.h"

namespace ql {

/// The running program as the platform reports it.
struct AppInfo {
  /// Folder of the program file, with no trailing separator (except at the root).
  std::string folder;
  /// File name of the program without its extension ("qlstep1").
  std::string exeName;

  /// The program name: the file name without extension, in upper case ("QLSTEP1").
  [[nodiscard]] std::string ProgramName() const;
  /// The running program as the platform reports it.
  [[nodiscard]] static AppInfo Current();
};

/// The context of one run of the program.
struct RunContext {
  RunContext(Window& window, const Clock& wallClock, AppInfo program)
      : ui(window), clock(wallClock), app(std::move(program)), log(app.folder) {}

  Window& ui;
  const Clock& clock;
  AppInfo app;
  ProgramSettings settings;
  RunLog log;
  /// What the checks before the run learned of each download's size, by file name: the
  /// manifest's where there is one, else the FTP server's SIZE. The FTP program fetches no
  /// more than that of the file; of one not here, no more than settings.MaxFileBytes.
  std::map<std::string, std::uint64_t> downloadSizes;

  /// The current date and time in the general date format.
  [[nodiscard]] std::string Now() const { return GeneralDate(clock.Now()); }

  /// WriteLog to the run log named in the settings.
  void Log(const std::string& text) { log.WriteLog(text, settings.RunLogName); }

  /// Log, for a line that matters less than going on: a log that cannot be written is
  /// passed over.
  void LogIfPossible(const std::string& text) noexcept;

  /// The real cause of the last failure, as the layer that met it knows it ("530 Login
  /// denied", "Permission denied: /x/y"), for the message that tells the person; "" when
  /// none is known. A step that fails notes its cause; a new attempt clears it.
  std::string cause;

  /// Notes the cause of a failure, unless an earlier one of the same attempt is noted: the
  /// first failure is the one the others follow from.
  void NoteCause(const std::string& why) {
    if (cause.empty()) cause = why;
  }

  /// The line that adds the noted cause to a message ("" when none is noted).
  [[nodiscard]] std::string CauseLine() const;

  /// What must happen on every way out of the program, even the one that ends it at once.
  std::function<void()> beforeEnd;

  /// Ends the process at once, without unloading the window, after beforeEnd.
  void EndProcess() {
    if (beforeEnd) beforeEnd();
    ui.EndProcess();
  }
};

/// Shows the text in the status box and draws it at once, although the thread stays busy.
inline void ShowStatus(RunContext& run, const std::string& text) {
  run.ui.SetText(Control::kTxtStatus, text);
  run.ui.Repaint(Control::kTxtStatus);
}

}  // namespace ql
