#include "setup/install_pass.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "run/qlglobal.h"
#include "run/run_context.h"
#include "run/run_files.h"
#include "run/vbshare.h"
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
    std::string why;
    if (slot > 1 && !fs::IsDirectory(folder) && !MakeDirPath(toMake, &why)) {
      throw AppError(0, "cannot create the backup folder " + folder + ": " + why);
    }
    const std::string backup = folder + sep + name;
    if (!fs::PathExists(backup)) return backup;
    if (!target.empty() && !fs::IsDirectory(backup) && fs::SameFile(backup, target)) {
      return backup;
    }
    if (slot == 1 && fs::IsDirectory(backup)) return backup;  // fails below, as it should
  }
}

// Makes the backup unless it already is the product file itself. False, with why, when it
// failed.
bool MakeBackup(const std::string& target, const std::string& backup, std::string& why) {
  try {
    if (!fs::PathExists(backup)) LinkOrCopy(target, backup);
    // The backup's name must be on the disk before the product file may be replaced.
    fs::SyncDirectory(fs::DirName(backup));
  } catch (const AppError& e) {
    why = e.what();
    return false;
  }
  if (fs::IsDirectory(backup)) {
    why = backup + " is a folder";
    return false;
  }
  if (!FileExists(backup)) {
    why = backup + " cannot be read";
    return false;
  }
  return true;
}

// The plain list of the files to install, one name a line.
void WriteFileList(const std::string& scriptFile) {
  std::string list;
  for (const char* name : kDownloadList) list += std::string(name) + kCrLf;
  fs::WriteNewFile(scriptFile, list);
}

// False, after telling the person and the log, when the backup folder cannot be made.
bool MakeBackupFolder(RunContext& run, const InstallPlan& plan, std::vector<fs::Folder>& held) {
  run.Log("Making backup directory before replacing new downloads - " + plan.backupDir);
  std::string why;
  if (MakeAndHoldFolders(plan.downloadDir, plan.backupDir, held, why)) return true;
  ShowStatus(run, "Problem creating backup directory ...");
  run.Log("** Problem creating backup directory " + plan.backupDir + fs::kPathSep + ": " + why);
  run.NoteCause(why);
  return false;
}

enum class Put { kDone, kNotStaged, kNotReplaced };

// Puts the new file in beside the target (a second name of the download, else a copy) and
// renames it over the target, in one step. why says what failed when it is not done.
Put PutInPlace(const std::string& fresh, const JournalChange& change, std::string& why) {
  try {
    if (fs::PathExists(change.staged)) fs::DeleteFile(change.staged);
    LinkOrCopy(fresh, change.staged);
  } catch (const AppError& e) {
    why = e.what();
    (void)KillFileName(change.staged);
    return Put::kNotStaged;
  }
  try {
    // The new bytes are on the disk before the name that puts them in the product can be
    // (the FTP program flushed the download already; a copy is flushed by LinkOrCopy).
    fs::SyncFile(change.staged);
    fs::RenameFile(change.staged, change.target);
  } catch (const AppError& e) {
    why = e.what();
    (void)KillFileName(change.staged);
    return Put::kNotReplaced;
  }
  return Put::kDone;
}

// Clears the read-only attribute of the installed file, logging it. False when it stays.
bool MakeWritable(RunContext& run, const std::string& written, const std::string& target) {
  run.Log("- File attributes are 1 (READ ONLY) for " + written);
  bool reset = false;
  try {
    fs::SetNormalAttributes(target);
    reset = !fs::IsReadOnly(target);
  } catch (const AppError&) {
    reset = false;
  }
  if (!reset) return false;
  run.Log("- File attributes reset for " + written);
  return true;
}

// One file of the pass at a time: the backup of the installed copy, then its replacement,
// each change recorded in the journal before it is made and each installed file added to
// the backup list. Every outcome is logged.
class FileInstaller {
 public:
  FileInstaller(RunContext& run, const InstallPlan& plan, InstallJournal& journal)
      : run_(run), plan_(plan), journal_(journal) {}

  // A file the product does not have: nothing to back up, the new one is put in. False when
  // it could not be.
  bool PutInMissing(const std::string& name) {
    const std::string written = plan_.appDir + name;
    run_.Log("** Bypass Backup of " + written + " - file NOT found.");
    JournalChange change;
    change.kind = JournalChange::Kind::kFile;
    change.target = written;
    change.staged = StagedName(written);
    journal_.Record(change);
    std::string why;
    const bool updated = PutInPlace(Fresh(name), change, why) == Put::kDone && FileExists(written);
    LogUpdate(name, updated, why);
    if (updated) ListInstalled(name, plan_.backupDir + fs::kPathSep + name);
    return updated;
  }

  // Backs the installed file up, filling in its change: the file under the name it has on
  // disk (letter case included), its staged name and its backup. False when the backup
  // failed.
  bool BackUp(const std::string& name, JournalChange& change) {
    change.kind = JournalChange::Kind::kFile;
    change.target = fs::Resolve(plan_.appDir + name);
    change.staged = StagedName(change.target);
    run_.Log("Backup - " + name + " to " + plan_.backupDir + fs::kPathSep);
    change.original = ChooseBackup(plan_.backupDir, name, change.target);
    std::string why;
    const bool made = MakeBackup(change.target, change.original, why);
    if (made) {
      run_.Log("- backup successful for " + change.original);
    } else {
      run_.Log("- backup UNSUCCESSFUL for " + change.original + ": " + why);
      run_.NoteCause("cannot back up " + name + ": " + why);
    }
    return made;
  }

  // Records the change of a backed-up file in the journal and puts the new file over it.
  // False when it could not be replaced.
  bool Replace(const std::string& name, JournalChange& change) {
    const std::string written = plan_.appDir + name;
    change.attributes = fs::GetAttributes(change.target);
    change.stamp = fs::StampOf(change.target);
    journal_.Record(change);
    if (fs::IsReadOnly(change.target) && !MakeWritable(run_, written, change.target)) {
      LogUpdate(name, false, written + " stays read-only");
      return false;
    }
    std::string why;
    const Put put = PutInPlace(Fresh(name), change, why);
    if (put != Put::kDone) {
      LogUpdate(name, false, why);
      // The old file would not leave its place.
      if (put == Put::kNotReplaced) run_.Log("- unable to delete " + written);
      return false;
    }
    // The backup is the original file itself: it keeps the original's attributes.
    fs::SetAttributes(change.original, change.attributes);
    const bool updated = FileExists(change.target);
    LogUpdate(name, updated, updated ? "" : change.target + " is gone");
    if (updated) ListInstalled(name, change.original);
    return updated;
  }

 private:
  // The downloaded copy of the file.
  [[nodiscard]] std::string Fresh(const std::string& name) const {
    return plan_.downloadDir + fs::kPathSep + name;
  }

  // why: what failed, for a file that was not updated.
  void LogUpdate(const std::string& name, bool updated, const std::string& why = "") {
    if (updated) {
      run_.Log("- update successful for " + plan_.appDir + name);
      return;
    }
    run_.Log("- update UNSUCCESSFUL for " + plan_.appDir + name + (why.empty() ? "" : ": " + why));
    run_.NoteCause("cannot replace " + name + (why.empty() ? "" : ": " + why));
  }

  // Adds the installed file and the folder of its backup to the backup list.
  void ListInstalled(const std::string& name, const std::string& backup) {
    fs::AppendToFile(plan_.backupListFile,
                     name + ";" + fs::DirName(backup) + fs::kPathSep + ";" + plan_.appDir + kCrLf);
  }

  RunContext& run_;
  const InstallPlan& plan_;
  InstallJournal& journal_;
};

}  // namespace

bool KillFileName(const std::string& FileName) {
  if (!FileCanBeOpened(FileName)) return true;
  try {
    fs::DeleteFile(FileName);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

bool MakeAndHoldFolders(const std::string& top, const std::string& path,
                        std::vector<fs::Folder>& held, std::string& why) {
  const char sep = fs::kPathSep;
  try {
    std::string folder = top;
    // Without its separator (after which POSIX would follow a link), unless it is a root.
    while (folder.size() > 1 && folder.back() == sep && folder[folder.size() - 2] != ':') {
      folder.pop_back();
    }
    held.push_back(fs::Folder::Open(folder));
    std::size_t at = folder.size();
    while (at < path.size()) {
      while (at < path.size() && path[at] == sep) ++at;
      const std::size_t end = std::min(path.find(sep, at), path.size());
      if (end == at) break;
      folder += sep + path.substr(at, end - at);
      at = end;
      if (const std::string unexpected = fs::UnexpectedEntry(folder, true); !unexpected.empty()) {
        why = unexpected;
        return false;
      }
      if (!fs::IsDirectory(folder)) {
        if (!fs::CreateOneDirectory(folder, &why)) return false;
        // The new folder's name is in its parent: flushed, it survives a power cut.
        held.back().Sync();
      }
      held.push_back(fs::Folder::Open(folder));
    }
  } catch (const AppError& e) {
    why = e.what();
    return false;
  }
  return true;
}

InstallResult InstallDownloadedFiles(RunContext& run, const InstallPlan& plan) {
  InstallResult result;
  WriteFileList(plan.scriptFile);
  if (!MakeBackupFolder(run, plan, result.held)) return result;
  result.backupDirMade = true;

  InstallJournal journal(plan.journalFile);
  journal.Begin();
  const std::string names = fs::ReadFileOrThrow(plan.scriptFile);
  fs::WriteNewFile(plan.backupListFile, "");
  result.allBackedUp = true;
  result.allUpdated = true;
  FileInstaller installer(run, plan, journal);
  for (const std::string& name : SplitLines(names)) {
    if (name.empty()) continue;
    if (!FileExists(plan.appDir + name)) {
      if (!installer.PutInMissing(name)) result.allUpdated = false;
      continue;
    }
    JournalChange change;
    if (!installer.BackUp(name, change)) result.allBackedUp = false;
    // Once a backup has failed, no installed file is replaced.
    if (!result.allBackedUp) continue;
    if (!installer.Replace(name, change)) result.allUpdated = false;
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
    change.stamp = fs::StampOf(change.target);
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

Settled SettleInterruptedRun(RunContext& run, std::string* why) {
  const ProgramSettings& s = run.settings;
  const RunFiles files = RunFilesOf(run.app);
  const std::string& journalFile = files.journal;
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
  // A journal that is not this product's own, intact, is never acted on: nothing is
  // touched, and the person learns which record and how to go on.
  auto refuse = [&](const std::string& fault) {
    const std::string line = "** The record of the interrupted run, " + journalFile +
                             ", cannot be trusted: " + fault + ". Nothing was changed. Move " +
                             journalFile + " aside (rename or delete it) to start the program.";
    log(line);
    if (why != nullptr) *why = line;
    return Settled::kRefused;
  };
  std::optional<JournalContents> journal;
  try {
    journal = ReadJournal(journalFile);
    const std::string appDir = WithTrailingSep(GetQuillonAppPath(run.app.folder));
    std::string fault = journal ? UntrustedRecord(*journal, appDir) : "";
    // What the records name is looked at too: a link or a folder of another user's in
    // place of a backup is never followed.
    if (fault.empty() && journal) fault = UnsafeOnDisk(*journal, appDir);
    if (!fault.empty()) return refuse(fault);
  } catch (const std::exception&) {
    return refuse(CurrentError().description);
  }
  try {
    if (journal && journal->committed) {
      ClearStagedNames(*journal, log);
      for (const std::string& left : {files.installedList, files.ftpScript}) {
        if (FileExists(left) && KillFileName(left)) log("- removed temporary file " + left);
      }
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
