// Installing the downloaded files into the product's program folder: backups first, a
// record of every installed file, and the restore that puts the originals back.
#pragma once

#include <string>

namespace ql {

struct Session;

/// The folders and files of one installation pass. Folders end without a separator.
struct InstallPlan {
  std::string appDir;          // the product's program folder, ending in a separator
  std::string downloadDir;     // where the new files are
  std::string backupDir;       // where the replaced files go
  std::string scriptFile;      // rewritten as the plain list of file names
  std::string backupListFile;  // the record of installed files that the restore reads
};

struct InstallResult {
  bool backupDirMade = false;
  bool allBackedUp = false;
  bool allUpdated = false;
};

/// Rewrites the script as the plain file list, makes the backup folder, then for each file
/// backs the installed copy up and puts the new one in its place (through a temporary file
/// beside it), recording each installed file in the backup list. Every file is tried and
/// logged; the flags say what failed. Throws AppError when the list files cannot be written.
[[nodiscard]] InstallResult InstallDownloadedFiles(Session& session, const InstallPlan& plan);

/// Deletes the file. True when it is gone afterwards (also when it could not be opened at
/// all); false when the file system refused the delete. Never throws.
[[nodiscard]] bool KillFileName(const std::string& FileName);

/// Puts back every file recorded in the backup list: the installed copy is deleted and the
/// backup copied in its place; a file that had no earlier version is just deleted. Logs to
/// logFileName. True when every file was restored. An unexpected failure is reported with
/// ReportError and gives false.
bool RestoreOriginalFiles(Session& session, const std::string& listFile,
                          const std::string& logFileName);

/// Copies from to to through a temporary file beside to, renamed over it when complete, so
/// that to is never left half written. False when the copy could not be made; never throws.
[[nodiscard]] bool CopyIntoPlace(const std::string& from, const std::string& to);

}  // namespace ql
