#include "update_client/program_settings.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "formats/credentials.h"
#include "formats/ini_files.h"
#include "formats/signing.h"
#include "formats/text.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/run_files.h"
#include "run/vbshare.h"

namespace ql {

namespace {

// The keys the program reads from its settings file, by section.
const std::array<std::pair<const char*, std::vector<const char*>>, 2> kKnownSettings = {{
    {"Service",
     {"UpdateServerUrl", "FtpPassword", "ManifestKey", "ManifestKey2", "ManifestKey3",
      "RequireManifest", "MaxFileMegabytes"}},
    {"INet", {"AccessType", "ProxyHTTP"}},
}};

bool IsKnownAccessType(const std::string& upper) {
  return upper == "ICUSEDEFAULT" || upper == "ICDIRECT" || upper == "ICNAMEDPROXY";
}

}  // namespace

std::string ProgramIniPath(const RunContext& run) {
  return RunFilesOf(run.app).programSettings;
}

void InitProgramSettings(RunContext& run) {
  ProgramSettings& s = run.settings;
  try {
    const std::string name = run.app.ProgramName();
    const std::string iniPath = ProgramIniPath(run);
    const std::string sep(1, fs::kPathSep);

    s.ProductFolderName = "VAZ22";
    const RunFiles files = RunFilesOf(run.app);
    s.RunLogName = files.runLogName;
    s.RequiredListName = fs::BaseName(files.requiredList);
    s.FtpScriptName = fs::BaseName(files.ftpScript);
    s.ServiceTitle = "Quillon Update Service";

    // The address and the FTP password live in the program's settings file, so that no
    // secret is built into the program; the address has a built-in default.
    std::string url = ReadIniString(iniPath, "Service", "UpdateServerUrl");
    while (EndsWith(url, '/')) url.pop_back();
    s.UpdateServerUrl = url.empty() ? kBuiltInUpdateServerUrl : url;
    // The built-in address is the default, never a silent one.
    s.SettingsNotice.clear();
    s.SettingsProblems.clear();
    if (!FileCanBeOpened(iniPath)) {
      // Short enough for the status line; the log names the address.
      s.SettingsNotice = "No " + name + ".INI: the built-in update server is used";
      run.Log("** No " + iniPath + ": the built-in update server address " + s.UpdateServerUrl +
              " is used, and no FTP password or manifest key is set");
    } else if (IsBlank(url)) {
      s.SettingsNotice = "No UpdateServerUrl in " + name + ".INI: the built-in server is used";
    }
    s.SupportContactText =
        std::string(kCrLf) + kCrLf + "Technical Support: 1-800-555-0142 (toll free)" + kCrLf +
        "International: +1 503 555 0199" + kCrLf + kCrLf + "or email support@kovsystems.com";

    s.FtpServer = kBuiltInFtpServer;
    s.FtpUser = "updateservice";
    s.FtpPassword = ReadIniString(iniPath, "Service", "FtpPassword");
    // The keys that sign the downloads' manifest: one, and up to two more while a key is
    // being replaced.
    s.ManifestKeys.clear();
    for (const char* key : {"ManifestKey", "ManifestKey2", "ManifestKey3"}) {
      const std::string value = Trim(ReadIniString(iniPath, "Service", key));
      if (value.empty()) continue;
      s.ManifestKeys[key] = value;
      // Found now, not after the download it was to check.
      const std::optional<std::string> raw = Base64Decode(value);
      if (!raw || raw->size() != kEd25519PublicKeyBytes) {
        s.SettingsProblems.push_back(std::string(key) + " in [Service] of " + name +
                                     ".INI is not a manifest key (the Base64 of a " +
                                     std::to_string(kEd25519PublicKeyBytes) +
                                     "-byte Ed25519 public key)");
        run.Log("** " + s.SettingsProblems.back());
      }
    }
    // What a download whose size nobody tells may come to.
    s.MaxFileBytes = kDefaultMaxFileBytes;
    if (const std::string most = Trim(ReadIniString(iniPath, "Service", "MaxFileMegabytes"));
        !most.empty()) {
      const bool digits =
          most.size() <= 7 && most.find_first_not_of("0123456789") == std::string::npos;
      const std::uint64_t megabytes = digits ? std::stoull(most) : 0;
      if (megabytes >= 1 && megabytes <= kMostMaxFileMegabytes) {
        s.MaxFileBytes = megabytes * 1024 * 1024;
      } else {
        s.SettingsProblems.push_back("MaxFileMegabytes=" + most + " in [Service] of " + name +
                                     ".INI is not a number of megabytes from 1 to " +
                                     std::to_string(kMostMaxFileMegabytes));
        run.Log("** " + s.SettingsProblems.back());
      }
    }
    s.FtpPassive = "TRUE";
    s.FtpBinary = "TRUE";
    // The server's folder keeps the server's own separators.
    s.FtpDestDir = "\\" + s.ProductFolderName + "\\STEP1";
    s.FtpProxy = "";
    s.FtpPortNo = "21";

    const std::string require = UCase(Trim(ReadIniString(iniPath, "Service", "RequireManifest")));
    // Anything but a plain no keeps the check on: a typo must not turn it off.
    s.RequireManifest = !(require.empty() || require == "FALSE");
    if (!require.empty() && require != "TRUE" && require != "FALSE") {
      run.Log("** Invalid [Service] RequireManifest=" + require + " in " + name +
              ".INI is taken as TRUE");
    }

    if (!FileCanBeOpened(iniPath)) return;
    run.Log("Found " + s.ProgramFolder + name + ".INI for INet values");
    if (IsBlank(url)) {
      run.Log("** [Service] UpdateServerUrl is not set in " + name + ".INI: the built-in address " +
              s.UpdateServerUrl + " is used");
    }
    // The file holds the FTP password for good.
    if (fs::ReadableByOthers(iniPath)) {
      run.Log("** " + iniPath +
              " holds the FTP password and can be read by other users of this workstation; "
              "make it readable by its owner only");
    }
    s.UnknownSettings.clear();
    for (const auto& [section, known] : kKnownSettings) {
      for (const std::string& key : ReadIniKeys(iniPath, section)) {
        bool found = false;
        for (const char* k : known) found = found || UCase(key) == UCase(k);
        if (found) continue;
        s.UnknownSettings.push_back("[" + std::string(section) + "] " + key);
        run.Log("** Unknown key [" + std::string(section) + "] " + key + " in " + name +
                ".INI: the program does not read it");
      }
    }

    s.InetAccessType = ReadIniString(iniPath, "INet", "AccessType");
    if (IsBlank(s.InetAccessType)) return;
    if (!IsKnownAccessType(UCase(s.InetAccessType))) {
      run.Log("** Invalid [INet] AccessType=" + s.InetAccessType + " detected in " + name + ".INI");
      s.InetAccessType = "";
    }
    s.InetProxyHttp = ReadIniString(iniPath, "INet", "ProxyHTTP");
    if (!IsBlank(s.InetAccessType)) {
      run.Log("Using AccessType=" + s.InetAccessType + " for all INet communication");
      if (UCase(s.InetAccessType) == "ICNAMEDPROXY") {
        run.Log("and ProxyHTTP=" + HideAddressCredentials(s.InetProxyHttp) +
                " for the named proxy");
      }
    }
  } catch (const std::exception&) {
    ReportError(run.ui);
  }
}

}  // namespace ql
