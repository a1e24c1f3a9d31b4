#include "setup/run_step1.h"

#include <exception>

#include "common/ini_files.h"
#include "common/qlglobal.h"
#include "common/session.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "platform/fs.h"
#include "setup/install_journal.h"
#include "setup/install_pass.h"
#include "setup/kovftp_settings.h"
#include "setup/post_processing.h"
#include "setup/shell_and_wait.h"
#include "version.h"

namespace ql {

namespace {

const char* const kDashes = "-----------";

// Runs the FTP program on a fresh script and checks that every file arrived.
bool TransferFiles(Session& session, const std::string& downloadDir, const std::string& scriptFile,
                   std::string& savedDir) {
  const std::string sep(1, fs::kPathSep);
  std::string script;
  for (const char* name : kDownloadList) {
    script += downloadDir + sep + name + ";/" + name + kCrLf;
  }
  fs::WriteNewFile(scriptFile, script);

  savedDir = fs::CurrentDirectory();
  session.Log("Get current directory " + savedDir);
  fs::ChangeDirectory(downloadDir + sep);
  session.Log("Change directory to " + downloadDir + sep);
  session.Log("FTP start at " + session.Now());
  ShellAndWait(FtpCommandLine(session, scriptFile), kNormalFocus, true);

  bool allTransferred = true;
  for (std::string line : SplitLines(fs::ReadFileOrThrow(scriptFile))) {
    if (line.empty()) continue;
    const std::string local = NextToken(line, ";");
    if (FileExists(local)) {
      session.Log("- file transfer successful for " + local);
    } else {
      session.Log("- file transfer UNSUCCESSFUL for " + local);
      allTransferred = false;
    }
  }
  return allTransferred;
}

}  // namespace

std::string FtpCommandLine(const Session& session, const std::string& scriptFile) {
  // Quoted only where blanks would split them; the FTP program gets one argument.
  return QuotedIfBlank(session.settings.ProgramFolder + "kovftp") + " " +
         QuotedIfBlank(std::string(kFtpSection) + ";" + scriptFile + ";GET");
}

void Problems_Detected(Session& session, const std::string& LogFileName) {
  try {
    session.ui.SetBusy(false);
    session.log.WriteLog(kDashes, LogFileName);
    session.log.WriteLog(" ABORTING --- Problems detected with " + session.app.ProgramName() +
                             " on " + session.Now(),
                         LogFileName);
    session.log.WriteLog(kDashes, LogFileName);
  } catch (const std::exception&) {
    ReportError(session.ui);
  }
}

bool Run_Step1(Session& session, const std::string& sUniqueCounter) {
  bool result = false;
  Window& ui = session.ui;
  const ProgramSettings& s = session.settings;
  const std::string sep(1, fs::kPathSep);
  try {
    ui.SetBusy(true);
    const std::string name = session.app.ProgramName();
    session.Log(kDashes);
    session.Log(" Running " + name + " Version " + std::to_string(kVersionMajor) + "." +
                std::to_string(kVersionMinor) + "." + std::to_string(kVersionRevision) + " on " +
                session.Now());
    session.Log(kDashes);

    ShowStatus(session, "Obtaining client number ...");
    const std::string clientNumber = Trim(ui.GetText(Control::kTxtClientID));
    session.Log("Using client number " + clientNumber);

    ShowStatus(session, "Posting initial FTP settings .....");
    session.Log("Posting initial FTP settings to KOVFTP.INI");
    PostFtpSettings(session);

    const std::string appDir = WithTrailingSep(GetQuillonAppPath(session.app.folder));

    ShowStatus(session, "Making temporary directory for downloads...");
    const std::string downloadDir =
        appDir + "UPDATE" + sep + "SERVICE" + sep + DateDigits(session.clock.Now());
    const std::string backupDir = downloadDir + sep + "BACKUP";
    session.Log("Making temporary directory for downloads - " + downloadDir);
    std::string toMake = downloadDir;
    if (!MakeDirPath(toMake)) {
      ShowStatus(session, "Problem creating temporary directories ...");
      session.Log("** Problem creating temporary directories " + downloadDir);
      Problems_Detected(session, s.RunLogName);
      return false;
    }

    ShowStatus(session, "Transferring files in from update service ....");
    const std::string scriptFile = s.ProgramFolder + s.FtpScriptName;
    std::string savedDir;
    if (!TransferFiles(session, downloadDir, scriptFile, savedDir)) {
      fs::ChangeDirectory(savedDir);
      session.Log("Change directory to " + savedDir);
      Problems_Detected(session, s.RunLogName);
      return false;
    }
    session.Log("FTP finish at " + session.Now());
    fs::ChangeDirectory(savedDir);
    session.Log("Change directory to " + savedDir);

    const InstallPlan plan{appDir,
                           downloadDir,
                           backupDir,
                           scriptFile,
                           s.ProgramFolder + "QL_STEP1.LST",
                           JournalFileName(session.app)};
    // From the first change in the product folder to the commit mark every failure, expected
    // or not, ends in the restore: the folder is as it was, or fully updated.
    auto giveUp = [&]() {
      (void)RestoreOriginalFiles(session, plan.journalFile, s.RunLogName);
      Problems_Detected(session, s.RunLogName);
      return false;
    };
    const std::string global = appDir + "QLGLOBAL.INI";
    try {
      const InstallResult installed = InstallDownloadedFiles(session, plan);
      if (!installed.backupDirMade) {
        Problems_Detected(session, s.RunLogName);
        return false;
      }
      if (!installed.allBackedUp) {
        session.Log("** Problems making backups of files to " + backupDir + sep);
        return giveUp();
      }
      if (!installed.allUpdated) {
        session.Log("** Problems copying new downloads over original files: " + backupDir + sep +
                    " to " + appDir);
        return giveUp();
      }

      RecordSettingsFile(plan, global);
      if (!WriteIniString(global, "config", "CN", clientNumber) ||
          !WriteIniString(global, "config", "UQ", sUniqueCounter)) {
        session.Log("** Unable to record the client number in " + global);
        return giveUp();
      }
      // Everything the commit mark vouches for goes to the disk before it.
      fs::SyncFile(global);
      fs::SyncDirectory(fs::DirName(global));
      InstallJournal(plan.journalFile).Commit();
    } catch (const std::exception&) {
      giveUp();
      ReportError(ui);
      return false;
    }
    session.Log("Successfully posted the client number into " + global);

    session.Log("Cleaning up temporary files created during run.");
    (void)KillFileName(plan.backupListFile);
    (void)KillFileName(scriptFile);
    Remove_FTPSettings(session);
    // Settled: nothing is left for the next start to finish.
    (void)KillFileName(plan.journalFile);

    (void)Run_PostProcessing(session, s.ProgramFolder + "KOVSTEP1.INI", s.RunLogName);

    session.Log(kDashes);
    session.Log(" Finished " + name + " on " + session.Now());
    session.Log(kDashes);
    ui.SetBusy(false);
    result = true;
  } catch (const std::exception&) {
    ReportError(ui);
  }
  return result;
}

}  // namespace ql
