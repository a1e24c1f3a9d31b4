#include "setup/run_step1.h"

#include <exception>

#include "common/ini_files.h"
#include "common/qlglobal.h"
#include "common/run_context.h"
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
bool TransferFiles(RunContext& run, const std::string& downloadDir, const std::string& scriptFile,
                   std::string& savedDir) {
  const std::string sep(1, fs::kPathSep);
  std::string script;
  for (const char* name : kDownloadList) {
    script += downloadDir + sep + name + ";/" + name + kCrLf;
  }
  fs::WriteNewFile(scriptFile, script);

  savedDir = fs::CurrentDirectory();
  run.Log("Get current directory " + savedDir);
  fs::ChangeDirectory(downloadDir + sep);
  run.Log("Change directory to " + downloadDir + sep);
  run.Log("FTP start at " + run.Now());
  ShellAndWait(FtpCommandLine(run, scriptFile), kNormalFocus, true);

  bool allTransferred = true;
  for (std::string line : SplitLines(fs::ReadFileOrThrow(scriptFile))) {
    if (line.empty()) continue;
    const std::string local = NextToken(line, ";");
    if (FileExists(local)) {
      run.Log("- file transfer successful for " + local);
    } else {
      run.Log("- file transfer UNSUCCESSFUL for " + local);
      allTransferred = false;
    }
  }
  return allTransferred;
}

}  // namespace

std::string FtpCommandLine(const RunContext& run, const std::string& scriptFile) {
  // Quoted only where blanks would split them; the FTP program gets one argument.
  return QuotedIfBlank(run.settings.ProgramFolder + "kovftp") + " " +
         QuotedIfBlank(std::string(kFtpSection) + ";" + scriptFile + ";GET");
}

void Problems_Detected(RunContext& run, const std::string& LogFileName) {
  try {
    run.ui.SetBusy(false);
    run.log.WriteLog(kDashes, LogFileName);
    run.log.WriteLog(
        " ABORTING --- Problems detected with " + run.app.ProgramName() + " on " + run.Now(),
        LogFileName);
    run.log.WriteLog(kDashes, LogFileName);
  } catch (const std::exception&) {
    ReportError(run.ui);
  }
}

bool Run_Step1(RunContext& run, const std::string& sUniqueCounter) {
  bool result = false;
  Window& ui = run.ui;
  const ProgramSettings& s = run.settings;
  const std::string sep(1, fs::kPathSep);
  try {
    ui.SetBusy(true);
    const std::string name = run.app.ProgramName();
    run.Log(kDashes);
    run.Log(" Running " + name + " Version " + std::to_string(kVersionMajor) + "." +
            std::to_string(kVersionMinor) + "." + std::to_string(kVersionRevision) + " on " +
            run.Now());
    run.Log(kDashes);

    ShowStatus(run, "Obtaining client number ...");
    const std::string clientNumber = Trim(ui.GetText(Control::kTxtClientID));
    run.Log("Using client number " + clientNumber);

    ShowStatus(run, "Posting initial FTP settings .....");
    run.Log("Posting initial FTP settings to KOVFTP.INI");
    PostFtpSettings(run);

    const std::string appDir = WithTrailingSep(GetQuillonAppPath(run.app.folder));

    ShowStatus(run, "Making temporary directory for downloads...");
    const std::string downloadDir =
        appDir + "UPDATE" + sep + "SERVICE" + sep + DateDigits(run.clock.Now());
    const std::string backupDir = downloadDir + sep + "BACKUP";
    run.Log("Making temporary directory for downloads - " + downloadDir);
    std::string toMake = downloadDir;
    if (!MakeDirPath(toMake)) {
      ShowStatus(run, "Problem creating temporary directories ...");
      run.Log("** Problem creating temporary directories " + downloadDir);
      Problems_Detected(run, s.RunLogName);
      return false;
    }

    ShowStatus(run, "Transferring files in from update service ....");
    const std::string scriptFile = s.ProgramFolder + s.FtpScriptName;
    std::string savedDir;
    if (!TransferFiles(run, downloadDir, scriptFile, savedDir)) {
      fs::ChangeDirectory(savedDir);
      run.Log("Change directory to " + savedDir);
      Problems_Detected(run, s.RunLogName);
      return false;
    }
    run.Log("FTP finish at " + run.Now());
    fs::ChangeDirectory(savedDir);
    run.Log("Change directory to " + savedDir);

    const InstallPlan plan{appDir,
                           downloadDir,
                           backupDir,
                           scriptFile,
                           s.ProgramFolder + "QL_STEP1.LST",
                           JournalFileName(run.app)};
    // From the first change in the product folder to the commit mark every failure, expected
    // or not, ends in the restore: the folder is as it was, or fully updated.
    auto giveUp = [&]() {
      (void)RestoreOriginalFiles(run, plan.journalFile, s.RunLogName);
      Problems_Detected(run, s.RunLogName);
      return false;
    };
    const std::string global = appDir + "QLGLOBAL.INI";
    try {
      const InstallResult installed = InstallDownloadedFiles(run, plan);
      if (!installed.backupDirMade) {
        Problems_Detected(run, s.RunLogName);
        return false;
      }
      if (!installed.allBackedUp) {
        run.Log("** Problems making backups of files to " + backupDir + sep);
        return giveUp();
      }
      if (!installed.allUpdated) {
        run.Log("** Problems copying new downloads over original files: " + backupDir + sep +
                " to " + appDir);
        return giveUp();
      }

      RecordSettingsFile(plan, global);
      if (!WriteIniString(global, "config", "CN", clientNumber) ||
          !WriteIniString(global, "config", "UQ", sUniqueCounter)) {
        run.Log("** Unable to record the client number in " + global);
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
    run.Log("Successfully posted the client number into " + global);

    run.Log("Cleaning up temporary files created during run.");
    (void)KillFileName(plan.backupListFile);
    (void)KillFileName(scriptFile);
    Remove_FTPSettings(run);
    // Settled: nothing is left for the next start to finish.
    (void)KillFileName(plan.journalFile);

    (void)Run_PostProcessing(run, s.ProgramFolder + "KOVSTEP1.INI", s.RunLogName);

    run.Log(kDashes);
    run.Log(" Finished " + name + " on " + run.Now());
    run.Log(kDashes);
    ui.SetBusy(false);
    result = true;
  } catch (const std::exception&) {
    ReportError(ui);
  }
  return result;
}

}  // namespace ql
