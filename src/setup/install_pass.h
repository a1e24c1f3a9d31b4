// Installing the downloaded files into the product's program folder as one transaction:
// backups first, each change recorded in the journal before it is made, and the restore
// that takes the changes back.
#pragma once

#include <string>
#include <vector>

#include "formats/update_check.h"
#include "platform/folder.h"

namespace ql {

struct RunContext;

/// The folders and files of one installation pass. Folders end without a separator.
struct InstallPlan {
  std::string appDir;          // the product's program folder, ending in a separator
  std::string downloadDir;     // where the new files are
  std::string backupDir;       // where the replaced files go
  std::string scriptFile;      // rewritten as the plain list of file names
  std::string backupListFile;  // the list of installed files, for people to read
  std::string journalFile;     // the journal the restore reads
};

struct InstallResult {
  /// The dated download folder and its backup folder, held open from when the backup folder
  /// was made (MakeAndHoldFolders).
  std::vector<fs::Folder> held;
  bool backupDirMade = false;
  bool allBackedUp = false;
  bool allUpdated = false;
};

/// Makes, where missing, and opens each folder below `top` down to `path`, one level at a
/// time, each opened as it stands before the next is made in it, and adds them (`top`
/// first) to `held`. A link, a junction or a file on the way is refused, and nothing is made
/// through one. While the folders are held, where the system allows (Windows), nobody can
/// rename one or put a junction in its place. A folder made is flushed into its parent.
/// False, with why, when a level cannot be made or opened.
[[nodiscard]] bool MakeAndHoldFolders(const std::string& top, const std::string& path,
                                      std::vector<fs::Folder>& held, std::string& why);

/// Rewrites the script as the plain file list, makes the backup folder, starts the journal,
/// then for each file backs the installed copy up (a second name of it where the file system
/// allows, else a copy; an earlier run's backup is never replaced) and renames the new one
/// over it, recording each change in the journal first and each installed file in the
/// backup list. Every file is tried and logged; the flags say what failed. Throws AppError
/// when the journal, the list or the log cannot be written: the caller then restores.
[[nodiscard]] InstallResult InstallDownloadedFiles(RunContext& run, const InstallPlan& plan);

/// Records the product's settings file in the journal (its earlier contents kept in the
/// backup folder) before the pass writes into it. Throws AppError.
void RecordSettingsFile(const InstallPlan& plan, const std::string& iniFile);

/// Deletes the file. True when it is gone afterwards (also when it could not be opened at
/// all); false when the file system refused the delete. Never throws.
[[nodiscard]] bool KillFileName(const std::string& FileName);

/// Takes back every change recorded in the journal (see UndoChanges), logging to
/// logFileName as it goes; a log that cannot be written does not stop it. Removes the journal
/// once everything is back. True when every change was taken back; an unexpected failure is
/// reported with ReportError and gives false.
bool RestoreOriginalFiles(RunContext& run, const std::string& journalFile,
                          const std::string& logFileName);

/// What the start found of a run that did not end.
enum class Settled {
  kNothing,   // no journal: the last run ended
  kUndone,    // a pass without its commit mark: every change taken back
  kFinished,  // a committed pass: its clean-up finished
  kFailed,    // a change could not be taken back: the journal stays for the next start
  kRefused,   // the journal is not one to act on (corrupt, or naming files outside the
              // product): nothing touched, the journal stays
};

/// Settles the journal that an interrupted run left beside the program, logging what it
/// does. Call it before the window takes input. With kRefused, why (when given) receives
/// the line that says which record is at fault and what the person can do. Never throws.
[[nodiscard]] Settled SettleInterruptedRun(RunContext& run, std::string* why = nullptr);

}  // namespace ql
