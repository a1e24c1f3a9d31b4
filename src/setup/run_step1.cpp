#include "setup/run_step1.h"

#include <exception>
#include <optional>
#include <vector>

#include "formats/ini_files.h"
#include "formats/manifest.h"
#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "run/qlglobal.h"
#include "run/run_context.h"
#include "run/run_files.h"
#include "run/vbshare.h"
#include "setup/download_check.h"
#include "setup/install_journal.h"
#include "setup/install_pass.h"
#include "setup/kovftp_settings.h"
#include "setup/post_processing.h"
#include "version.h"

namespace ql {

namespace {

const char* const kDashes = "-----------";

// Why the FTP program did not bring the file, as its report gives it; "" when it says none.
std::string WhyNotTransferred(const std::optional<TransferReport>& report,
                              const std::string& local) {
  if (!report) return "";
  const auto failed = report->failed.find(local);
  if (failed != report->failed.end()) return failed->second;
  return report->stopped;
}

// Runs the FTP program on a fresh script and checks that every file arrived, logging for
// each one that did not why, as the FTP program's report gives it. With `verify` the
// manifest is fetched too, for the check of the downloads against it. A manifest or report
// of an earlier run never stands in for this run's.
bool TransferFiles(RunContext& run, const std::string& downloadDir, const std::string& scriptFile,
                   const std::string& reportFile, bool verify, std::string& savedDir) {
  const std::string sep(1, fs::kPathSep);
  // Each file with the most bytes it may have: what the checks before the run were told,
  // else the settings' limit, so that no server can fill the disk in any transfer mode.
  std::string script;
  for (const char* name : kDownloadList) {
    const auto told = run.downloadSizes.find(name);
    const std::uint64_t most =
        told != run.downloadSizes.end() ? told->second : run.settings.MaxFileBytes;
    script += downloadDir + sep + name + ";/" + name + ";" + std::to_string(most) + kCrLf;
  }
  const std::string manifest = downloadDir + sep + kManifestName;
  // A file counts only when this run's FTP program received it whole: copies that an
  // earlier run left in the dated folder go first, so that none can pass for a download.
  std::vector<std::string> stale;
  for (const char* name : kDownloadList) stale.push_back(downloadDir + sep + name);
  stale.push_back(reportFile);
  if (verify) {
    stale.push_back(manifest);
    // The manifest is small: the FTP program stops it the moment it grows past its limit.
    script += manifest + ";/" + kManifestName + ";" + std::to_string(kManifestMaxSize) + kCrLf;
  }
  for (const std::string& old : stale) {
    if (!KillFileName(old)) throw AppError(75, "Path/File access error: " + old);
  }
  fs::WriteNewFile(scriptFile, script);

  savedDir = fs::CurrentDirectory();
  run.Log("Get current directory " + savedDir);
  fs::ChangeDirectory(downloadDir + sep);
  run.Log("Change directory to " + downloadDir + sep);
  run.Log("FTP start at " + run.Now());
  const std::optional<int> exitCode =
      process::RunAndWait(FtpCommandLine(run, scriptFile, reportFile));

  // The FTP program renames a file into place only once it has all of it on the disk, and
  // says by its exit code whether every file came, and in its report why one did not.
  std::string reportError;
  const std::optional<TransferReport> report = ReadTransferReport(reportFile, reportError);
  bool allTransferred = exitCode == 0;
  if (!allTransferred) {
    std::string why = exitCode
                          ? "** The FTP program ended with exit code " + std::to_string(*exitCode)
                          : std::string(
                                "** The FTP program could not be started or did "
                                "not end normally");
    if (report && !report->stopped.empty()) why += ": " + report->stopped;
    run.Log(why);
    if (!report) {
      run.Log("** " + reportError);
      if (!exitCode)
        run.NoteCause("the FTP program " + RunFilesOf(run.app).ftpProgram +
                      " could not be started or did not end normally");
    }
  }
  for (std::string line : SplitLines(fs::ReadFileOrThrow(scriptFile))) {
    if (line.empty()) continue;
    const std::string local = NextToken(line, ";");
    // Whether the manifest came is the check's to say.
    if (local == manifest) continue;
    if (FileExists(local)) {
      run.Log("- file transfer successful for " + local);
    } else {
      const std::string why = WhyNotTransferred(report, local);
      run.Log("- file transfer UNSUCCESSFUL for " + local + (why.empty() ? "" : ": " + why));
      if (!why.empty()) run.NoteCause(fs::BaseName(local) + " was not downloaded: " + why);
      allTransferred = false;
    }
  }
  // The one file the check needs beyond the seven: the run goes no further without it, so
  // the check's verdict is said here.
  if (verify && !FileExists(manifest)) {
    const std::string why = WhyNotTransferred(report, manifest);
    run.Log("- file transfer UNSUCCESSFUL for " + manifest + (why.empty() ? "" : ": " + why));
    const std::string none =
        "no " + std::string(kManifestName) + " arrived from the update service";
    run.Log("** Download verification FAILED: " + none);
    run.NoteCause("the downloads could not be verified: " + none + (why.empty() ? "" : ": " + why));
  }
  return allTransferred;
}

}  // namespace

std::string FtpCommandLine(const RunContext& run, const std::string& scriptFile,
                           const std::string& digestFile) {
  // Quoted only where blanks would split them; the FTP program gets one argument.
  return QuotedIfBlank(RunFilesOf(run.app).ftpProgram) + " " +
         QuotedIfBlank(std::string(kFtpSection) + ";" + scriptFile + ";GET" +
                       (digestFile.empty() ? "" : ";" + digestFile));
}

std::string NotVerifiedStatus(const RunContext& run) {
  return "Downloads NOT verified: no ManifestKey is set in " + run.app.ProgramName() + ".INI";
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
  const RunFiles files = RunFilesOf(run.app);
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

    // Nothing is written, nothing fetched, for a run whose downloads could not be checked
    // although the settings say they must be.
    if (s.RequireManifest && s.ManifestKeys.empty()) {
      ShowStatus(run, "Downloads cannot be verified: no ManifestKey is set in " + name + ".INI");
      run.Log("** RequireManifest=TRUE in " + name +
              ".INI, but no ManifestKey is set: the downloads cannot be verified");
      Problems_Detected(run, s.RunLogName);
      return false;
    }

    ShowStatus(run, "Posting initial FTP settings .....");
    run.Log("Posting initial FTP settings to KOVFTP.INI");
    PostFtpSettings(run);

    const std::string appDir = WithTrailingSep(GetQuillonAppPath(run.app.folder));

    ShowStatus(run, "Making temporary directory for downloads...");
    const std::string downloadDir = DownloadFolder(appDir, run.clock.Now());
    const std::string backupDir = downloadDir + sep + kBackupFolder;
    run.Log("Making temporary directory for downloads - " + downloadDir);
    // Each folder on the way is made or opened as it stands (a link or junction in its place
    // is refused) and held open to the end of the run: where the system allows (Windows),
    // nobody can then rename one or put a junction in its place, so that every download,
    // backup and restore stays in the product folder.
    std::vector<fs::Folder> held;
    std::string why;
    if (!MakeAndHoldFolders(appDir, downloadDir, held, why)) {
      ShowStatus(run, "Problem creating temporary directories ...");
      run.Log("** Problem creating temporary directories " + downloadDir + ": " + why);
      run.NoteCause(why);
      Problems_Detected(run, s.RunLogName);
      return false;
    }

    ShowStatus(run, "Transferring files in from update service ....");
    const std::string& scriptFile = files.ftpScript;
    // With a key to check the manifest's signature, every download is checked against it.
    const bool verify = !s.ManifestKeys.empty();
    const std::string& digestFile = files.digestReport;
    std::string savedDir;
    if (!TransferFiles(run, downloadDir, scriptFile, digestFile, verify, savedDir)) {
      fs::ChangeDirectory(savedDir);
      run.Log("Change directory to " + savedDir);
      Problems_Detected(run, s.RunLogName);
      return false;
    }
    run.Log("FTP finish at " + run.Now());
    fs::ChangeDirectory(savedDir);
    run.Log("Change directory to " + savedDir);

    // Nothing in the product folder changes before the downloads are known to be the
    // vendor's.
    if (verify) {
      ShowStatus(run, "Verifying the downloaded files ...");
      std::vector<std::string> locals;
      for (const char* file : kDownloadList) locals.push_back(downloadDir + sep + file);
      if (!VerifyDownloads(run, downloadDir + sep + kManifestName, digestFile, locals)) {
        Problems_Detected(run, s.RunLogName);
        return false;
      }
    } else {
      ShowStatus(run, NotVerifiedStatus(run));
      run.Log(NotVerifiedStatus(run));
    }

    const InstallPlan plan{appDir,     downloadDir,         backupDir,
                           scriptFile, files.installedList, files.journal};
    // From the first change in the product folder to the commit mark every failure, expected
    // or not, ends in the restore: the folder is as it was, or fully updated.
    auto giveUp = [&]() {
      (void)RestoreOriginalFiles(run, plan.journalFile, s.RunLogName);
      Problems_Detected(run, s.RunLogName);
      return false;
    };
    const std::string global = ProductSettingsFile(appDir);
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
        // The settings writer gives no reason of its own; the folder's rights may.
        const std::string rights = fs::FolderWriteProblem(fs::DirName(global));
        const std::string reason = rights.empty() ? "" : ": " + rights;
        run.Log("** Unable to record the client number in " + global + reason);
        run.NoteCause("cannot record the client number in " + global + reason);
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
    (void)KillFileName(digestFile);
    Remove_FTPSettings(run);
    // Settled: nothing is left for the next start to finish.
    (void)KillFileName(plan.journalFile);

    (void)Run_PostProcessing(run, files.postProcessing, s.RunLogName);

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
