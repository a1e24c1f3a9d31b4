/*
 * Composes the paths and names that a run uses from the program's folder and upper-case name, or
 * from the product's folder.
 */
#include "run/run_files.h"

#include "formats/kovftp_ini.h"
#include "formats/text.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/vbshare.h"

namespace ql {

RunFiles RunFilesOf(const AppInfo& app) {
  // With the separator in place every name can simply be appended: "/opt/prog" and "QLSTEP1" give
  // "/opt/prog/QLSTEP1.INI".
  const std::string folder = WithTrailingSep(app.folder);
  const std::string name = app.ProgramName();
  RunFiles files;
  files.programSettings = folder + name + ".INI";
  files.lock = folder + name + ".LCK";
  files.journal = folder + name + ".JNL";
  files.requiredList = folder + name + ".CFG";
  files.ftpScript = folder + name + ".CTL";
  files.digestReport = folder + name + ".DIGESTS";
  files.installedList = folder + "QL_STEP1.LST";
  files.ftpProgram = folder + "kovftp";
  files.ftpSettings = folder + kovftp_ini::kFileName;
  files.postProcessing = folder + "KOVSTEP1.INI";
  // These three carry no folder; RunLog::PathOf, for one, puts the temporary folder before the
  // log's name.
  files.runLogName = name + ".LOG";
  files.checkScriptName = name + ".CHK";
  files.checkManifestName = name + ".CHK.MANIFEST";
  return files;
}

std::string ProductSettingsFile(const std::string& productFolder) {
  return WithTrailingSep(productFolder) + "QLGLOBAL.INI";
}

std::string UpdateServiceFolder(const std::string& productFolder) {
  return WithTrailingSep(productFolder) + kUpdateFolder + fs::kPathSep + kServiceFolder;
}

std::string DownloadFolder(const std::string& productFolder, const std::tm& when) {
  // The date comes from the argument, not from a clock, so passing the same start time keeps one
  // folder past midnight.
  return UpdateServiceFolder(productFolder) + fs::kPathSep + DateDigits(when);
}

}  // namespace ql
