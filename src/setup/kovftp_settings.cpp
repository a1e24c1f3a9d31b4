#include "setup/kovftp_settings.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <optional>

#include "formats/ini_files.h"
#include "formats/kovftp_ini.h"
#include "formats/text.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/run_files.h"
#include "run/vbshare.h"

namespace ql {

namespace {

// What a run does with a key of the update service's section. A new file gets every key.
enum class KeyUse {
  kSetting,  // the administrator's: a run fills it in only while it is blank
  kAccount,  // a run writes it every time, and it leaves the file when the run ends
};

struct FtpKey {
  const char* name;
  std::string ProgramSettings::*value;  // the value a run writes
  KeyUse use;
  int postPlace;  // where a run writes it: the server, the account, then the other settings
};

// The update service's keys, in the order a new file has them: the start-up check creates
// them all, a run posts them, and the account keys are removed when it ends.
constexpr FtpKey kFtpKeys[] = {
    {kovftp_ini::kServer, &ProgramSettings::FtpServer, KeyUse::kSetting, 0},
    {kovftp_ini::kUser, &ProgramSettings::FtpUser, KeyUse::kAccount, 1},
    {kovftp_ini::kPassword, &ProgramSettings::FtpPassword, KeyUse::kAccount, 2},
    {kovftp_ini::kPassive, &ProgramSettings::FtpPassive, KeyUse::kSetting, 4},
    {kovftp_ini::kBinary, &ProgramSettings::FtpBinary, KeyUse::kSetting, 5},
    {kovftp_ini::kDestDir, &ProgramSettings::FtpDestDir, KeyUse::kAccount, 3},
    {kovftp_ini::kProxy, &ProgramSettings::FtpProxy, KeyUse::kSetting, 6},
    {kovftp_ini::kPortNo, &ProgramSettings::FtpPortNo, KeyUse::kSetting, 7},
};

// The keys in the order a run writes them. A place out of range does not compile; one
// given twice leaves another empty.
constexpr auto kPostingOrder = [] {
  std::array<const FtpKey*, std::size(kFtpKeys)> order{};
  for (const FtpKey& key : kFtpKeys) order.at(static_cast<std::size_t>(key.postPlace)) = &key;
  return order;
}();
static_assert(std::ranges::none_of(kPostingOrder, [](const FtpKey* key) { return !key; }),
              "every key needs a place of its own among the posted keys");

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
  return RunFilesOf(run.app).ftpSettings;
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
    for (const FtpKey& key : kFtpKeys) {
      WriteIniString(ini, kFtpSection, key.name, run.settings.*key.value);
    }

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
  for (const FtpKey& key : kFtpKeys) {
    if (key.use == KeyUse::kAccount && !ReadIniString(ini, kFtpSection, key.name).empty()) {
      return true;
    }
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
  for (const FtpKey& key : kFtpKeys) {
    if (key.use == KeyUse::kAccount) WriteIniString(ini, kFtpSection, key.name, std::nullopt);
  }
  if (logFailure) {
    try {
      std::rethrow_exception(logFailure);
    } catch (const std::exception&) {
      ReportError(run.ui);
    }
  }
}

FtpSettingsToTry SettingsToTry(const RunContext& run) {
  const ProgramSettings& s = run.settings;
  const std::string ini = KovftpIniPath(run);
  FtpSettingsToTry tried;
  for (const FtpKey& key : kFtpKeys) {
    // What the posting would leave in the file: the account, and each other key the file
    // leaves blank.
    std::string value = ReadIniString(ini, kFtpSection, key.name);
    if (key.use == KeyUse::kAccount || IsBlank(value)) {
      value = s.*key.value;
      tried.input += std::string(key.name) + "=" + value + kCrLf;
    }
    if (key.name == std::string(kovftp_ini::kServer)) tried.server = Trim(value);
    if (key.name == std::string(kovftp_ini::kPortNo)) tried.port = Trim(value);
  }
  if (tried.port.empty()) tried.port = "21";
  return tried;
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
  for (const FtpKey* key : kPostingOrder) {
    if (key->use == KeyUse::kAccount) {
      WriteIniString(ini, kFtpSection, key->name, s.*key->value);
    } else {
      AddWhenEmpty(run, ini, key->name, s.*key->value);
    }
  }
}

}  // namespace ql
