#include "setup/kovftp_settings.h"

#include <exception>
#include <optional>

#include "common/ini_files.h"
#include "common/run_context.h"
#include "common/text.h"
#include "common/vbshare.h"
#include "platform/fs.h"

namespace ql {

namespace {

// Writes the key when its value is blank, telling the person and the log.
void AddWhenEmpty(RunContext& run, const std::string& ini, const std::string& key,
                  const std::string& value) {
  if (!IsBlank(ReadIniString(ini, kFtpSection, key))) return;
  ShowStatus(run, "Adding FTP settings for " + key + " .....");
  run.Log("Adding FTP settings in KOVFTP.INI for " + key);
  WriteIniString(ini, kFtpSection, key, value);
}

}  // namespace

std::string KovftpIniPath(const RunContext& run) {
  return run.settings.ProgramFolder + "kovftp.ini";
}

bool Check_KOVFTP_INI(RunContext& run, const std::string& FileName) {
  bool result = false;
  try {
    run.Log(" ");
    run.Log("----- Check for the existence of KOVFTP.INI at " + run.Now() + " for " + FileName);
    if (FileCanBeOpened(FileName)) {
      run.Log("----- Finish KOVFTP.INI file check routine at " + run.Now() + " for " + FileName);
      return true;
    }
    run.Log("** Required input file: " + FileName + " not found.");

    // The file holds the FTP account while a run is on: it is for its owner's eyes only,
    // and the key writes below keep the permissions of the file they find.
    const std::string ini = KovftpIniPath(run);
    fs::WriteNewFile(ini, "");
    fs::MakeOwnerOnly(ini);
    const ProgramSettings& s = run.settings;
    WriteIniString(ini, kFtpSection, "FTPServer", s.FtpServer);
    WriteIniString(ini, kFtpSection, "FTPUser", s.FtpUser);
    WriteIniString(ini, kFtpSection, "FTPPassword", s.FtpPassword);
    WriteIniString(ini, kFtpSection, "FTPPassive", s.FtpPassive);
    WriteIniString(ini, kFtpSection, "FTPBinary", s.FtpBinary);
    WriteIniString(ini, kFtpSection, "FTPDestDir", s.FtpDestDir);
    WriteIniString(ini, kFtpSection, "FTPProxy", s.FtpProxy);
    WriteIniString(ini, kFtpSection, "FTPPortNo", s.FtpPortNo);

    run.Log("** Created file: " + FileName);
    run.Log(" ");
    result = true;
  } catch (const std::exception&) {
    ReportError(run.ui);
  }
  return result;
}

bool AccountKeysLeft(const RunContext& run) {
  const std::string ini = KovftpIniPath(run);
  for (const char* key : {"FTPUser", "FTPPassword", "FTPDestDir"}) {
    if (!ReadIniString(ini, kFtpSection, key).empty()) return true;
  }
  return false;
}

void Remove_FTPSettings(RunContext& run) {
  // The account must leave the file even when the log line cannot be written, so the
  // failure of the log is reported only after the keys are gone.
  std::exception_ptr logFailure;
  try {
    run.Log("Remove FTP settings from KOVFTP.INI");
  } catch (const std::exception&) {
    logFailure = std::current_exception();
  }
  const std::string ini = KovftpIniPath(run);
  for (const char* key : {"FTPUser", "FTPPassword", "FTPDestDir"}) {
    WriteIniString(ini, kFtpSection, key, std::nullopt);
  }
  if (logFailure) {
    try {
      std::rethrow_exception(logFailure);
    } catch (const std::exception&) {
      ReportError(run.ui);
    }
  }
}

void PostFtpSettings(RunContext& run) {
  const ProgramSettings& s = run.settings;
  const std::string ini = KovftpIniPath(run);
  // The account goes into a file that others cannot read; the key writes keep its mode.
  if (fs::PathExists(ini)) {
    fs::KeepFromOthers(ini);
  } else {
    fs::WriteNewFile(ini, "");
    fs::MakeOwnerOnly(ini);
  }
  AddWhenEmpty(run, ini, "FTPServer", s.FtpServer);
  WriteIniString(ini, kFtpSection, "FTPUser", s.FtpUser);
  WriteIniString(ini, kFtpSection, "FTPPassword", s.FtpPassword);
  WriteIniString(ini, kFtpSection, "FTPDestDir", s.FtpDestDir);
  AddWhenEmpty(run, ini, "FTPPassive", s.FtpPassive);
  AddWhenEmpty(run, ini, "FTPBinary", s.FtpBinary);
  AddWhenEmpty(run, ini, "FTPProxy", s.FtpProxy);
  AddWhenEmpty(run, ini, "FTPPortNo", s.FtpPortNo);
}

}  // namespace ql
