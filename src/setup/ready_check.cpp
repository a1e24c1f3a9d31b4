/*
 * Gathers whatever would make the update fail as blockers, going on after most findings so that
 * one does not hide the next. FindBlockers checks the log's folder and the manifest key, then the
 * product folder, who can change the folders, the FTP server, the manifest and last the disk
 * space. The file sizes link the later steps: the server tells them, the manifest's sizes replace
 * them, and they then become the run's download limits and part of the space needed. An exception
 * ends the checks and becomes one more blocker.
 */
#include "setup/ready_check.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>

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
#include "setup/install_pass.h"
#include "setup/kovftp_settings.h"

namespace ql {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

const char* const kTryAgain = "then press Start again.";

// Rounds up to whole units of 1024 * 1024 bytes: 0 stays 0 MB, 1 byte reads 1 MB and 1048577 bytes
// read 2 MB. It is for messages only, since different sizes can read the same; CheckSpace compares
// the bytes.
std::string Megabytes(std::uint64_t bytes) {
  return std::to_string((bytes + kMiB - 1) / kMiB) + " MB";
}

// What the person can do about a product file or folder that cannot be changed.
std::string RemedyFor(const std::string& why) {
  // A search from position 0 matches only at the start, so this asks whether the reason begins
  // with these words. If the wording of the reason changes, a file in use gets the remedy about
  // rights instead.
  if (why.rfind("it is in use", 0) == 0) {
    return std::string("Close the program that uses it (Quillon itself, if it is running), ") +
           kTryAgain;
  }
  return std::string("Run the setup as a user who may change the product folder, or have ") +
         "its files made writable for this one; " + kTryAgain;
}

const std::string kRemoveLinkRemedy =
    std::string(
        "Put the product's own file or folder in its place (a link there is never "
        "followed), repairing the product if in doubt; ") +
    kTryAgain;

// Needs appDir with its trailing separator, for names are appended to it directly. A folder that
// is missing or cannot be written ends the check with that single blocker; past that point every
// folder and file is looked at and each finding is added.
void CheckProductFolder(const std::string& appDir, const std::tm& when,
                        std::vector<Blocker>& found) {
  if (!fs::IsDirectory(appDir)) {
    found.push_back({"The product folder " + appDir + " does not exist",
                     "Check \"Program Directory\" in quillon.ini of the Windows folder; " +
                         std::string(kTryAgain)});
    return;
  }
  if (const std::string why = fs::FolderWriteProblem(appDir); !why.empty()) {
    found.push_back({"The product folder cannot be changed: " + why, RemedyFor(why)});
    return;
  }
  // Besides the downloads, Run_Step1 writes the client number into the product's settings file, so
  // that file must be replaceable as well.
  std::vector<std::string> replaced(kDownloadList.begin(), kDownloadList.end());
  replaced.push_back(fs::BaseName(ProductSettingsFile(appDir)));
  // The run never follows a link in the product folder: a link among the files it replaces
  // or on the way to its downloads and backups would take them elsewhere.
  const std::string sep(1, fs::kPathSep);
  const std::string update = appDir + kUpdateFolder;
  const std::string downloads = DownloadFolder(appDir, when);
  for (const std::string& folder :
       {update, update + sep + kServiceFolder, downloads, downloads + sep + kBackupFolder}) {
    if (const std::string why = fs::UnexpectedEntry(folder, true); !why.empty()) {
      found.push_back({"The product's update folder cannot be used: " + why, kRemoveLinkRemedy});
    }
  }
  for (const std::string& name : replaced) {
    // The kind of entry is settled before its rights: a name refused here skips ReplaceProblem, so
    // each file gives at most one blocker, with the remedy that fits.
    if (const std::string why = fs::UnexpectedEntry(appDir + name, false); !why.empty()) {
      found.push_back({name + " in " + appDir + " cannot be replaced: " + why, kRemoveLinkRemedy});
      continue;
    }
    if (const std::string why = fs::ReplaceProblem(appDir + name); !why.empty()) {
      found.push_back({name + " in " + appDir + " cannot be replaced: " + why, RemedyFor(why)});
    }
  }
}

// Run by root, the setup must not work in a folder that another user could swap for another
// or fill: the programs it runs and the files it replaces would be that user's choice. Where
// such folders are common (Windows), the person hears of it and the run relies on following
// no junction or link there.
void CheckWhoCanChange(const RunContext& run, const std::string& appDir,
                       std::vector<Blocker>& found, std::vector<Blocker>& warnings) {
  // The platform decides what a finding becomes: a blocker when blocks is true, otherwise a
  // warning that does not stop the run. Where neither applies, the folders are not looked at.
  const bool blocks = fs::OthersCanChangeBlocks();
  if (!blocks && !fs::OthersCanChangeWarns()) return;
  const std::pair<std::string, std::string> folders[] = {{"The program folder", run.app.folder},
                                                         {"The product folder", appDir}};
  for (const auto& [what, folder] : folders) {
    if (!fs::IsDirectory(folder)) continue;  // said elsewhere
    const std::string why = fs::OthersCanChange(folder);
    if (why.empty()) continue;
    if (blocks) {
      found.push_back({what + " " + folder + " is not safe to work in as root: " + why,
                       "Let only root (and the folder's owner, where that is root) write it and "
                       "each folder above it, for example with chmod go-w or chown root; " +
                           std::string(kTryAgain)});
    } else {
      warnings.push_back({what + " " + folder + " can be changed by other users: " + why,
                          "The setup replaces nothing through a junction or link there; to "
                          "keep others from changing the product's programs, let only "
                          "administrators write the folder and each folder above it"});
    }
  }
}

// What the FTP check found: the size of each file the server told, by name.
struct FtpFindings {
  // Keyed by the name without leading slashes, as kDownloadList has it, so that FindBlockers can
  // look the files up. A file whose size the server did not tell has no entry, which is different
  // from size 0.
  std::map<std::string, std::uint64_t> sizes;
  // Set only by a FETCHED line of the FTP program; FindBlockers reads the manifest copy only when
  // this is true.
  bool manifestFetched = false;
};

// Hands the FTP program a list of files in CHECK mode and turns its tab-separated output into
// sizes and blockers. If the list cannot be written or the program cannot be started, one blocker
// is added and the findings come back empty, so CheckSpace then counts no downloads.
FtpFindings CheckFtpServer(RunContext& run, const std::string& tempDir, bool withManifest,
                           const std::string& manifestCopy, std::vector<Blocker>& found) {
  FtpFindings findings;
  const RunFiles files = RunFilesOf(run.app);
  const FtpSettingsToTry tried = SettingsToTry(run);
  const std::string where = tried.server + ":" + tried.port;
  const std::string script = tempDir + files.checkScriptName;
  std::string lines;
  // The local name before the first semicolon is left empty here; only the manifest's line below
  // names a local file and a limit in bytes.
  for (const char* name : kDownloadList) lines += std::string(";/") + name + kCrLf;
  if (withManifest) {
    lines += manifestCopy + ";/" + kManifestName + ";" + std::to_string(kManifestMaxSize) + kCrLf;
  }
  try {
    // TEMP may be a folder that all may write: never written through a link put there.
    fs::WritePrivateFile(script, lines, true);
  } catch (const std::exception&) {
    found.push_back({"The FTP check's list " + script +
                         " cannot be written in the temporary "
                         "folder: " +
                         CurrentError().description,
                     "Set TEMP to a folder this user can write; " + std::string(kTryAgain)});
    return findings;
  }
  const std::string& program = files.ftpProgram;
  // Section, list and mode go as one argument, quoted where blanks would split it, while
  // tried.input goes to standard input and stays off the command line. The list is deleted before
  // the outcome is looked at, so it goes even when the program did not start.
  const std::optional<process::Captured> ran =
      process::RunWithInput(QuotedIfBlank(program) + " " +
                                QuotedIfBlank(std::string(kFtpSection) + ";" + script + ";CHECK"),
                            tried.input);
  (void)KillFileName(script);
  if (!ran) {
    found.push_back(
        {"The FTP program " + program + " could not be started",
         "Put kovftp back beside this program (reinstall the setup); " + std::string(kTryAgain)});
    return findings;
  }
  const std::string server = "The update service's FTP server " + where;
  // Marks where this program's own blockers begin. With 2 found earlier, a MISSING line makes 3,
  // and a failing exit code then adds nothing; with still 2, the exit code is reported.
  const std::size_t foundBefore = found.size();
  for (const std::string& line : SplitLines(ran->output)) {
    // A line is kind, remote name and detail, parted by tabs: SIZE, /a.dat and 1200 give the name
    // a.dat and the detail 1200. Without a tab the whole line is the kind and the rest is empty.
    const std::size_t tab = line.find('\t');
    const std::string kind = line.substr(0, tab);
    const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
    const std::size_t second = rest.find('\t');
    const std::string remote = rest.substr(0, second);
    const std::string detail = second == std::string::npos ? "" : rest.substr(second + 1);
    // For an empty name or one of slashes only, the search returns npos, and substr would throw on
    // it; the smaller of the two values gives an empty name instead.
    const std::string name = remote.substr(std::min(remote.find_first_not_of('/'), remote.size()));
    // Only digits get through, so stoull never meets text it cannot read. A number too large for
    // it still throws, and FindBlockers turns that into a blocker.
    if (kind == "SIZE" && !detail.empty() &&
        detail.find_first_not_of("0123456789") == std::string::npos) {
      findings.sizes[name] = std::stoull(detail);
    } else if (kind == "FETCHED") {
      findings.manifestFetched = true;
    } else if (kind == "MISSING") {
      found.push_back({name + " cannot be had from " + where + ": " + detail,
                       "Contact kov Systems Technical Support: the update service lacks a file."});
    } else if (kind == "STOPPED") {
      // 530 is the FTP reply for a login that failed, and "ogin" matches both Login and login. Any
      // other reason is answered with the network remedy.
      const bool login =
          detail.find("530") != std::string::npos || detail.find("ogin") != std::string::npos;
      found.push_back({server + " cannot be used: " + rest,
                       login ? "Check FtpPassword in " + run.app.ProgramName() + ".INI; " +
                                   std::string(kTryAgain)
                             : "Check the network connection and that the firewall lets this "
                               "workstation reach the server; " +
                                   std::string(kTryAgain)});
    }
  }
  // An FTP program that failed without saying why (its settings, for one) is a blocker too,
  // whatever else was found before it.
  if (ran->exitCode != 0 && found.size() == foundBefore) {
    found.push_back({server + " could not be checked: the FTP program ended with exit code " +
                         std::to_string(ran->exitCode),
                     "Check the section [" + std::string(kFtpSection) +
                         "] of kovftp.ini beside this program; " + kTryAgain});
  }
  return findings;
}

void CheckSpace(const std::string& appDir, const FtpFindings& ftp, std::vector<Blocker>& found) {
  // Without a figure for the free space there is nothing to compare, so the check is skipped
  // rather than made a blocker.
  const std::optional<std::uint64_t> free = fs::FreeBytes(appDir);
  if (!free) return;
  std::uint64_t needed = 0;
  for (const auto& [name, size] : ftp.sizes) needed += size;
  // A backup is a second name of the file where the volume has them, a copy elsewhere; the
  // product's settings file is always copied.
  const bool links = fs::HardLinksPossible(appDir);
  // Only files that exist need a backup, so one without a length adds nothing. Example without
  // hard links: 100 MiB of downloads and 90 MiB of old files, with no settings file, make 190; a
  // tenth (19) and the fixed 16 bring it to 225 MiB.
  for (const char* name : kDownloadList) {
    const std::optional<std::int64_t> length = fs::FileLength(appDir + name);
    if (!links && length) needed += static_cast<std::uint64_t>(*length);
  }
  if (const auto settings = fs::FileLength(ProductSettingsFile(appDir))) {
    needed += static_cast<std::uint64_t>(*settings);
  }
  // A margin for the file system's own blocks and the run's small files.
  needed += needed / 10 + 16 * kMiB;
  if (*free < needed) {
    found.push_back({"The disk of " + appDir + " has " + Megabytes(*free) +
                         " free; the update needs about " + Megabytes(needed) +
                         (links ? " for its downloads" : " for its downloads and backups"),
                     "Make room on that disk; " + std::string(kTryAgain)});
  }
}

}  // namespace

std::vector<Blocker> FindBlockers(RunContext& run) {
  std::vector<Blocker> warnings;
  return FindBlockers(run, warnings);
}

std::vector<Blocker> FindBlockers(RunContext& run, std::vector<Blocker>& warnings) {
  std::vector<Blocker> found;
  warnings.clear();
  // Limits from an earlier check must not outlive it. For a name without an entry, TransferFiles
  // falls back to MaxFileBytes of the settings.
  run.downloadSizes.clear();
  try {
    const ProgramSettings& s = run.settings;
    const RunFiles files = RunFilesOf(run.app);
    const std::string tempDir = GetTempDir(run.app.folder);
    // Only the folder of the log is tested; the log itself is not written. Whether its path is
    // fixed decides which remedy is given.
    const std::string logPath = run.log.PathOf(s.RunLogName);
    if (const std::string why = fs::FolderWriteProblem(fs::DirName(logPath)); !why.empty()) {
      found.push_back({"The run log " + logPath + " cannot be written: " + why,
                       (run.log.fixed() ? "Give --log a file in a folder this user can write; "
                                        : "Set TEMP to a folder this user can write; ") +
                           std::string(kTryAgain)});
    }

    const std::string settingsName = fs::BaseName(files.programSettings);
    // Run_Step1 gives up on the same condition before it fetches anything. Here the checks go on,
    // so that other blockers are found in the same pass.
    if (s.RequireManifest && s.ManifestKeys.empty()) {
      found.push_back({"RequireManifest=TRUE in " + settingsName +
                           ", but no ManifestKey is set: the downloads cannot be verified",
                       "Set ManifestKey in [Service] of " + settingsName +
                           " to the vendor's public key; " + kTryAgain});
    }

    const std::string appDir = WithTrailingSep(GetQuillonAppPath(run.app.folder));
    CheckProductFolder(appDir, run.clock.Now(), found);
    CheckWhoCanChange(run, appDir, found, warnings);

    // The keys alone decide whether the manifest is fetched and checked, as in Run_Step1;
    // RequireManifest only makes their absence a blocker.
    const bool verify = !s.ManifestKeys.empty();
    const std::string manifestCopy = tempDir + files.checkManifestName;
    // This has to come before the FTP check, or a copy left by an earlier check could be read as
    // this one's.
    if (verify) (void)KillFileName(manifestCopy);
    FtpFindings ftp = CheckFtpServer(run, tempDir, verify, manifestCopy, found);
    if (verify && ftp.manifestFetched) {
      // Its sizes are taken over after the loop, even when problems were found. If the server told
      // 1000 bytes and the manifest lists 1200, then 1200 counts as both limit and space needed.
      std::map<std::string, std::uint64_t> listed;
      for (const std::string& problem : ManifestProblemsBeforeRun(run, manifestCopy, listed)) {
        found.push_back({"The update cannot be verified: " + problem,
                         "Contact kov Systems Technical Support: the update service's "
                         "manifest must be renewed."});
      }
      // What the vendor signed is what will arrive.
      for (const auto& [name, size] : listed) ftp.sizes[name] = size;
    }
    // The run fetches no more of each file than this.
    for (const char* name : kDownloadList) {
      // Only names of kDownloadList become limits; other names in ftp.sizes still count in
      // CheckSpace.
      if (const auto size = ftp.sizes.find(name); size != ftp.sizes.end()) {
        run.downloadSizes[name] = size->second;
      }
    }
    if (verify) (void)KillFileName(manifestCopy);
    // Comes last because it needs the final sizes, after those of the manifest have replaced the
    // server's.
    CheckSpace(appDir, ftp, found);
  } catch (const std::exception&) {
    // The blockers found before the exception are kept, since the list lives outside the try
    // block.
    found.push_back({"The checks before the run failed: " + CurrentError().description,
                     "Contact kov Systems Technical Support."});
  }
  return found;
}

// The full stop after each problem is added here, so problem texts come without one, while
// remedies bring their own. An empty list still gives the heading that the setup cannot start, so
// call this only when there are blockers.
std::string BlockersMessage(const std::vector<Blocker>& blockers) {
  std::string text = "The setup cannot start. Nothing has been changed.";
  text += kCrLf;
  for (const Blocker& b : blockers) {
    text += std::string(kCrLf) + "- " + b.problem + "." + kCrLf + "  " + b.remedy + kCrLf;
  }
  return text;
}

}  // namespace ql
