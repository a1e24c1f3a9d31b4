/*
 * Reads numbered commands from an INI file, expands the folder placeholders in each and runs those
 * whose file exists, one at a time. Progress and failures go to the named log, and standard
 * exceptions end the call with false instead of reaching the caller.
 */
#include "setup/post_processing.h"

#include <exception>
#include <optional>

#include "formats/ini_files.h"
#include "formats/text.h"
#include "run/qlglobal.h"
#include "run/run_context.h"
#include "run/vbshare.h"
#include "setup/shell_and_wait.h"

namespace ql {

// Scans for pairs of percent signs from left to right. An unknown pair is skipped with both its
// signs, so in "a%b%WINDIR%" an unknown %b% uses up the sign that would have opened %WINDIR%, and
// the text stays as it is.
std::string ExpandPlaceholders(const std::string& command, const std::string& appFolder) {
  std::string text = command;
  std::size_t from = 0;
  for (;;) {
    std::size_t open = text.find('%', from);
    if (open == std::string::npos) break;
    std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    std::optional<std::string> folder =
        FolderOfPlaceholder(UCase(text.substr(open, close - open + 1)), appFolder);
    if (!folder) {
      from = close + 1;
      continue;
    }
    std::string replacement = WithTrailingSep(*folder);
    text.replace(open, close - open + 1, replacement);
    // Going on after the replacement keeps a folder that holds a % from being expanded
    // again, so the expansion always ends.
    from = open + replacement.size();
  }
  return text;
}

bool Run_PostProcessing(RunContext& run, const std::string& IniFile,
                        const std::string& LogFileName) {
  auto log = [&](const std::string& text) { run.log.WriteLog(text, LogFileName); };
  try {
    int notFound = 0;
    log(" ");
    log("----- Start Post Processing routine at " + run.Now() + " for " + IniFile);
    if (!FileCanBeOpened(IniFile)) {
      log("** Bypass PostExecute - Required input file: " + IniFile + " not found.");
      return false;
    }
    const std::string section = run.app.ProgramName();
    // The first missing or empty number ends the list: with entries 1, 2 and 4, the fourth is
    // never read.
    for (int i = 1; i <= 999; ++i) {
      const std::string command =
          ReadIniString(IniFile, section, "PostExecute" + std::to_string(i));
      if (command.empty()) break;
      log("* Original PostExecute " + command);
      const std::string expanded = ExpandPlaceholders(command, run.app.folder);
      log("* PostExecute " + expanded);
      log("- Checking for file " + expanded);
      // The whole expanded line is taken as a file name, so "tool -quiet" counts as not found even
      // when tool exists.
      if (FileExists(expanded)) {
        log("   Found " + expanded);
        log("* Start running at " + run.Now());
        ShellAndWait(expanded, kNormalFocus, true);
        log("* Finished at " + run.Now());
      } else {
        log("** ERROR ** file not found: " + expanded);
        ++notFound;
      }
    }
    log(" ");
    log("----- Finish post processing routine at " + run.Now() + " for " + IniFile);
    if (notFound != 0) {
      log("-- " + std::to_string(notFound) +
          " PostExecute file(s) not found and therefore bypassed.");
      log("-----");
    }
    return true;
  } catch (const std::exception&) {
    // Logging may be the very thing that failed, so this line needs a guard of its own to keep a
    // second exception from escaping.
    try {
      log("** ERROR ** inside Run_PostProcessing routine");
    } catch (const std::exception&) {
      // The log itself failed; the run goes on regardless.
    }
    return false;
  }
}

}  // namespace ql
