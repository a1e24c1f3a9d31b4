#include "setup/install_pass.h"

#include <exception>

#include "checks/check_required.h"
#include "common/app_error.h"
#include "common/session.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "platform/fs.h"
#include "setup/run_step1.h"

namespace ql {

namespace {

const char* const kCrLf = "\r\n";

std::string SiblingTempName(const std::string& path) {
  return path + ".qlstep1-new";
}

}  // namespace

bool CopyIntoPlace(const std::string& from, const std::string& to) {
  const std::string temp = SiblingTempName(to);
  try {
    fs::CopyFile(from, temp);
    fs::RenameFile(temp, to);
    return true;
  } catch (const AppError&) {
    if (fs::PathExists(temp)) {
      try {
        fs::DeleteFile(temp);
      } catch (const AppError&) {
        // Nothing more to do: the name is ours and the next run overwrites it.
      }
    }
    return false;
  }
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

InstallResult InstallDownloadedFiles(Session& session, const InstallPlan& plan) {
  const std::string sep(1, fs::kPathSep);
  InstallResult result;

  std::string list;
  for (const char* name : kDownloadList) list += std::string(name) + kCrLf;
  fs::WriteNewFile(plan.scriptFile, list);

  session.Log("Making backup directory before replacing new downloads - " + plan.backupDir);
  std::string toMake = plan.backupDir;
  if (!MakeDirPath(toMake)) {
    ShowStatus(session, "Problem creating backup directory ...");
    session.Log("** Problem creating backup directory " + plan.backupDir + sep);
    return result;
  }
  result.backupDirMade = true;

  const std::string names = fs::ReadFileOrThrow(plan.scriptFile);
  fs::WriteNewFile(plan.backupListFile, "");
  result.allBackedUp = true;
  result.allUpdated = true;
  // Written as each file is installed, so that the record is complete whatever happens.
  auto record = [&](const std::string& name) {
    fs::AppendToFile(plan.backupListFile,
                     name + ";" + plan.backupDir + sep + ";" + plan.appDir + kCrLf);
  };

  for (const std::string& name : SplitLines(names)) {
    if (name.empty()) continue;
    const std::string target = plan.appDir + name;
    const std::string fresh = plan.downloadDir + sep + name;

    if (!FileExists(target)) {
      session.Log("** Bypass Backup of " + target + " - file NOT found.");
      if (CopyIntoPlace(fresh, target) && FileExists(target)) {
        session.Log("- update successful for " + target);
        record(name);
      } else {
        session.Log("- update UNSUCCESSFUL for " + target);
        result.allUpdated = false;
      }
      continue;
    }

    const std::string backup = plan.backupDir + sep + name;
    session.Log("Backup - " + name + " to " + plan.backupDir + sep);
    // A backup left by an earlier run the same day must not pass for this one's.
    if (CopyIntoPlace(target, backup) && FileExists(backup)) {
      session.Log("- backup successful for " + backup);
    } else {
      session.Log("- backup UNSUCCESSFUL for " + backup);
      result.allBackedUp = false;
    }
    if (!result.allBackedUp) continue;

    // The new file goes beside the old one first: if that copy fails, the old file is
    // still there, untouched.
    const std::string staged = SiblingTempName(target);
    bool staging = false;
    try {
      fs::CopyFile(fresh, staged);
      staging = true;
    } catch (const AppError&) {
      (void)KillFileName(staged);
    }

    if (!staging) {
      session.Log("- update UNSUCCESSFUL for " + target);
      result.allUpdated = false;
      continue;
    }
    bool readOnly = false;
    try {
      readOnly = fs::IsReadOnly(target);
    } catch (const AppError&) {
      readOnly = false;
    }
    if (readOnly) {
      session.Log("- File attributes are 1 (READ ONLY) for " + target);
      try {
        fs::SetNormalAttributes(target);
      } catch (const AppError&) {
        // Still read-only: the delete below decides.
      }
      if (!fs::IsReadOnly(target)) session.Log("- File attributes reset for " + target);
    }

    if (!KillFileName(target)) {
      (void)KillFileName(staged);
      session.Log("- update UNSUCCESSFUL for " + target);
      session.Log("- unable to delete " + target);
      result.allUpdated = false;
      continue;
    }
    // From here on the original exists only as its backup: record it before the rename,
    // so that the restore brings it back whatever happens next.
    record(name);
    try {
      fs::RenameFile(staged, target);
    } catch (const AppError&) {
      // Reported by the check below.
    }
    if (FileExists(target)) {
      session.Log("- update successful for " + target);
    } else {
      session.Log("- update UNSUCCESSFUL for " + target);
      result.allUpdated = false;
    }
  }
  return result;
}

bool RestoreOriginalFiles(Session& session, const std::string& listFile,
                          const std::string& logFileName) {
  bool result = false;
  auto log = [&](const std::string& text) { session.log.WriteLog(text, logFileName); };
  try {
    log("----------");
    log("- restoring all files in " + listFile + " back to their original versions at " +
        session.Now());
    const std::string list = fs::ReadFileOrThrow(listFile);
    bool allRestored = true;
    for (std::string line : SplitLines(list)) {
      if (line.empty()) continue;
      const std::string name = NextToken(line, ";");
      const std::string backupFolder = NextToken(line, ";");
      const std::string targetFolder = NextToken(line, ";");
      const std::string target = targetFolder + name;
      const std::string backup = backupFolder + name;

      if (!KillFileName(target)) {
        log("- restore INCOMPLETE, unable to delete this file: " + target);
        allRestored = false;
        continue;
      }
      if (!FileExists(backup)) {
        // Installed where there was nothing before: gone again is as it was.
        log("- restore removed new file " + target);
        continue;
      }
      if (CopyIntoPlace(backup, target) && FileExists(target)) {
        log("- restore successful for " + target);
      } else {
        log("- restore UNSUCCESSFUL for " + target);
        allRestored = false;
      }
    }
    if (allRestored) {
      result = true;
      log("- restored all files successfully at " + session.Now());
    } else {
      log("-** problems restoring all files in " + listFile + " at " + session.Now());
    }
  } catch (const std::exception&) {
    ReportError(session.ui);
  }
  return result;
}

}  // namespace ql
