#include "setup/install_pass.h"

#include <exception>
#include <optional>

#include "common/run_context.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "setup/install_journal.h"

namespace ql {

namespace {

// The backup of a product file: the first of BACKUP/N, BACKUP/2/N, BACKUP/3/N ... that is
// free or already is this very file (a second name of it, left by an earlier pass that was
// undone). A backup made by an earlier run the same day holds an older original and is
// never replaced.
std::string ChooseBackup(const std::string& backupDir, const std::string& name,
                         const std::string& target) {
  const std::string sep(1, fs::kPathSep);
  for (int slot = 1;; ++slot) {
    const std::string folder = slot == 1 ? backupDir : backupDir + sep + std::to_string(slot);
    std::string toMake = folder;
    if (slot > 1 && !fs::IsDirectory(folder) && !MakeDirPath(toMake)) {
      throw AppError(0, "cannot create the backup folder " + folder);
    }
    const std::string backup = folder + sep + name;
    if (!fs::PathExists(backup)) return backup;
    if (!target.empty() && !fs::IsDirectory(backup) && fs::SameFile(backup, target)) {
      return backup;
    }
    if (slot == 1 && fs::IsDirectory(backup)) return backup;  // fails below, as it should
  }
}

// Makes the backup unless it already is the product file itself. False when it failed.
bool MakeBackup(const std::string& target, const std::string& backup) {
  try {
    if (!fs::PathExists(backup)) LinkOrCopy(target, backup);
    // The backup's name must be on the disk before the product file may be replaced.
    fs::SyncDirectory(fs::DirName(backup));
  } catch (const AppError&) {
    return false;
  }
  return FileExists(backup) && !fs::IsDirectory(backup);
}

}  // namespace

std::string JournalFileName(const AppInfo& app) {
  return WithTrailingSep(app.folder) + app.ProgramName() + ".JNL";
}

bool KillFileName(const std::string& FileName) {
  if (!FileCanBeOpened(FileName)) return true;
  try {
    fs::DeleteFile(FileName);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

InstallResult InstallDownloadedFiles(RunContext& run, const InstallPlan& plan) {
  const std::string sep(1, fs::kPathSep);
  InstallResult result;

  std::string list;
  for (const char* name : kDownloadList) list += std::string(name) + kCrLf;
  fs::WriteNewFile(plan.scriptFile, list);

  run.Log("Making backup directory before replacing new downloads - " + plan.backupDir);
  std::string toMake = plan.backupDir;
  if (!MakeDirPath(toMake)) {
    ShowStatus(run, "Problem creating backup directory ...");
    run.Log("** Problem creating backup directory " + plan.backupDir + sep);
    return result;
  }
  result.backupDirMade = true;

  InstallJournal journal(plan.journalFile);
  journal.Begin();
  const std::string names = fs::ReadFileOrThrow(plan.scriptFile);
  fs::WriteNewFile(plan.backupListFile, "");
  result.allBackedUp = true;
  result.allUpdated = true;
  auto listInstalled = [&](const std::string& name, const std::string& backup) {
    fs::AppendToFile(plan.backupListFile,
                     name + ";" + fs::DirName(backup) + sep + ";" + plan.appDir + kCrLf);
  };
  // Puts the new file in beside the target (a second name of the download, else a copy)
  // and renames it over the target, in one step.
  enum class Put { kDone, kNotStaged, kNotReplaced };
  auto putInPlace = [](const std::string& fresh, const JournalChange& change) {
    try {
      if (fs::PathExists(change.staged)) fs::DeleteFile(change.staged);
      LinkOrCopy(fresh, change.staged);
    } catch (const AppError&) {
      (void)KillFileName(change.staged);
      return Put::kNotStaged;
    }
    try {
      fs::RenameFile(change.staged, change.target);
    } catch (const AppError&) {
      (void)KillFileName(change.staged);
      return Put::kNotReplaced;
    }
    return Put::kDone;
  };

  for (const std::string& name : SplitLines(names)) {
    if (name.empty()) continue;
    const std::string written = plan.appDir + name;
    const std::string fresh = plan.downloadDir + sep + name;
    JournalChange change;
    change.kind = JournalChange::Kind::kFile;

    if (!FileExists(written)) {
      run.Log("** Bypass Backup of " + written + " - file NOT found.");
      change.target = written;
      change.staged = StagedName(written);
      journal.Record(change);
      if (putInPlace(fresh, change) == Put::kDone && FileExists(written)) {
        run.Log("- update successful for " + written);
        listInstalled(name, plan.backupDir + sep + name);
      } else {
        run.Log("- update UNSUCCESSFUL for " + written);
        result.allUpdated = false;
      }
      continue;
    }

    // The file keeps the name it has on disk, letter case included.
    change.target = fs::Resolve(written);
    change.staged = StagedName(change.target);
    run.Log("Backup - " + name + " to " + plan.backupDir + sep);
    const std::string backup = ChooseBackup(plan.backupDir, name, change.target);
    if (MakeBackup(change.target, backup)) {
      run.Log("- backup successful for " + backup);
    } else {
      run.Log("- backup UNSUCCESSFUL for " + backup);
      result.allBackedUp = false;
    }
    if (!result.allBackedUp) continue;

    change.original = backup;
    change.attributes = fs::GetAttributes(change.target);
    journal.Record(change);

    if (fs::IsReadOnly(change.target)) {
      run.Log("- File attributes are 1 (READ ONLY) for " + written);
      bool reset = false;
      try {
        fs::SetNormalAttributes(change.target);
        reset = !fs::IsReadOnly(change.target);
      } catch (const AppError&) {
        reset = false;
      }
      if (!reset) {
        run.Log("- update UNSUCCESSFUL for " + written);
        result.allUpdated = false;
        continue;
      }
      run.Log("- File attributes reset for " + written);
    }

    const Put put = putInPlace(fresh, change);
    if (put != Put::kDone) {
      run.Log("- update UNSUCCESSFUL for " + written);
      // The old file would not leave its place.
      if (put == Put::kNotReplaced) run.Log("- unable to delete " + written);
      result.allUpdated = false;
      continue;
    }
    // The backup is the original file itself: it keeps the original's attributes.
    fs::SetAttributes(backup, change.attributes);
    if (FileExists(change.target)) {
      run.Log("- update successful for " + written);
      listInstalled(name, backup);
    } else {
      run.Log("- update UNSUCCESSFUL for " + written);
      result.allUpdated = false;
    }
  }
  return result;
}

void RecordSettingsFile(const InstallPlan& plan, const std::string& iniFile) {
  InstallJournal journal(plan.journalFile);
  JournalChange change;
  change.kind = JournalChange::Kind::kIni;
  change.target = fs::PathExists(iniFile) ? fs::Resolve(iniFile) : iniFile;
  if (fs::PathExists(iniFile)) {
    // A copy, not a second name: the system's own writer changes the file in place.
    change.original = ChooseBackup(plan.backupDir, fs::BaseName(change.target), "");
    const std::string part = change.original + ".qlstep1-part";
    fs::CopyFile(change.target, part);
    fs::SyncFile(part);
    fs::RenameFile(part, change.original);
    fs::SyncDirectory(fs::DirName(change.original));
    change.attributes = fs::GetAttributes(change.target);
  }
  journal.Record(change);
}

bool RestoreOriginalFiles(RunContext& run, const std::string& journalFile,
                          const std::string& logFileName) {
  bool result = false;
  // The restore must go on when the log stops taking lines (a full disk).
  auto log = [&](const std::string& text) {
    try {
      run.log.WriteLog(text, logFileName);
    } catch (const std::exception&) {
      // The product folder matters more than the record of putting it back.
    }
  };
  try {
    log("----------");
    log("- restoring all files in " + journalFile + " back to their original versions at " +
        run.Now());
    const std::optional<JournalContents> journal = ReadJournal(journalFile);
    const bool allRestored = !journal || UndoChanges(*journal, log);
    if (allRestored) {
      result = true;
      log("- restored all files successfully at " + run.Now());
      // Everything is back: nothing is left to settle at the next start.
      (void)KillFileName(journalFile);
    } else {
      log("-** problems restoring all files in " + journalFile + " at " + run.Now());
    }
  } catch (const std::exception&) {
    ReportError(run.ui);
  }
  return result;
}

Settled SettleInterruptedRun(RunContext& run) {
  const ProgramSettings& s = run.settings;
  const std::string journalFile = JournalFileName(run.app);
  if (!fs::PathExists(journalFile)) return Settled::kNothing;
  auto log = [&](const std::string& text) {
    try {
      run.Log(text);
    } catch (const std::exception&) {
      // Settling the product folder matters more than the record of it.
    }
  };
  log(" ");
  log("----- Settling the run interrupted before it ended, recorded in " + journalFile + " at " +
      run.Now());
  try {
    const std::optional<JournalContents> journal = ReadJournal(journalFile);
    if (journal && journal->committed) {
      ClearStagedNames(*journal);
      (void)KillFileName(s.ProgramFolder + "QL_STEP1.LST");
      (void)KillFileName(s.ProgramFolder + s.FtpScriptName);
      log("- every new file was installed and the client number recorded; clean-up finished");
      (void)KillFileName(journalFile);
      return Settled::kFinished;
    }
    if (RestoreOriginalFiles(run, journalFile, s.RunLogName)) return Settled::kUndone;
  } catch (const std::exception&) {
    log("** ERROR ** " + CurrentError().description);
  }
  log("** The interrupted run could not be settled; " + journalFile + " is kept");
  return Settled::kFailed;
}

}  // namespace ql
