/*
 * Checks how InitProgramSettings turns a program's INI file into run.settings and run-log lines.
 * Each test sets up its own Workstation, writes an INI file or leaves it out, makes a run, calls
 * InitProgramSettings once and then compares the settings, the log or the messages shown. The INI
 * file has to exist before that call, because it is read there and not again. Several tests
 * compare the complete log, so their INI text sets UpdateServerUrl to keep the lines about the
 * built-in address out of it.
 */
#include "update_client/program_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "formats/signing.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::Workstation;

// The INI file sets just the FTP password, so the other values show what the code fills in by
// itself. The log, list and script names follow from the program name QLSTEP1, while the title,
// user, port and folder are constants.
TEST(InitProgramSettings, FixedValues) {
  Workstation ws;
  ws.WriteProgramSettings("[Service]\r\nFtpPassword=s3cret\r\n");
  auto run = ws.NewRun();
  InitProgramSettings(*run);
  const ProgramSettings& s = run->settings;
  // InitProgramSettings does not set this field; it must already be there, ending in a separator,
  // because the "Found" log line puts the INI name directly behind it.
  EXPECT_EQ(s.ProgramFolder, ws.program + fs::kPathSep);
  EXPECT_EQ(s.ProductFolderName, "VAZ22");
  EXPECT_EQ(s.RunLogName, "QLSTEP1.LOG");
  EXPECT_EQ(s.RequiredListName, "QLSTEP1.CFG");
  EXPECT_EQ(s.FtpScriptName, "QLSTEP1.CTL");
  EXPECT_EQ(s.ServiceTitle, "Quillon Update Service");
  EXPECT_EQ(s.UpdateServerUrl, kBuiltInUpdateServerUrl);
  EXPECT_EQ(s.SupportContactText.substr(0, 4), "\r\n\r\n");
  EXPECT_NE(s.SupportContactText.find("\r\n\r\nor email "), std::string::npos);
  EXPECT_EQ(s.FtpServer, kBuiltInFtpServer);
  EXPECT_EQ(s.FtpUser, "updateservice");
  EXPECT_EQ(s.FtpPassword, "s3cret");
  EXPECT_EQ(s.FtpPassive, "TRUE");
  EXPECT_EQ(s.FtpBinary, "TRUE");
  // Built from ProductFolderName as "\\" + "VAZ22" + "\\STEP1". The backslashes are expected on
  // every platform, unlike the separator of ProgramFolder above.
  EXPECT_EQ(s.FtpDestDir, "\\VAZ22\\STEP1");
  EXPECT_EQ(s.FtpProxy, "");
  EXPECT_EQ(s.FtpPortNo, "21");
  // InitProgramSettings leaves this field alone, so it must still be empty afterwards.
  EXPECT_EQ(s.ProductInstallPath, "");
}

TEST(InitProgramSettings, TheServiceSectionOverridesTheAddress) {
  Workstation ws;
  // The file name is in lower case and the lines end in a bare line feed; the address must be
  // found all the same.
  ws.WriteProgramFile("qlstep1.ini", "[Service]\nUpdateServerUrl=http://127.0.0.1:8080/\n");
  auto run = ws.NewRun();
  InitProgramSettings(*run);
  // The closing slash is gone because InitProgramSettings strips slashes from the end. RequestUrl
  // adds "/scripts/..." to this value, so a slash left here would be doubled.
  EXPECT_EQ(run->settings.UpdateServerUrl, "http://127.0.0.1:8080");
  EXPECT_EQ(run->settings.FtpPassword, "");
}

// A key that is misspelt or in the wrong section would silently turn the check of the
// downloads off: each is named, and RequireManifest takes anything but FALSE as TRUE.
TEST(InitProgramSettings, SettingsThatWouldTurnTheCheckOffAreNamed) {
  // The field unknown is the exact content of UnknownSettings, whereas logged holds lines that
  // must occur among others.
  struct Case {
    const char* ini;
    bool require;
    std::vector<std::string> unknown;
    std::vector<std::string> logged;
  };
  // The second case shows that key and value are matched without regard to case. In the third and
  // fourth, RequireManifest is missing, which leaves the check off, so the unknown key is the one
  // thing that tells the person. ManifestKey is known in [Service] but not in [INet], since each
  // section has its own list. The value "yes" is logged in upper case because it is converted
  // before it is compared.
  const Case cases[] = {
      {"[Service]\r\nManifestKey=k\r\nRequireManifest=TRUE\r\n", true, {}, {}},
      {"[Service]\r\nrequiremanifest=false\r\n", false, {}, {}},
      {"[Service]\r\nManifestKy=k\r\n",
       false,
       {"[Service] ManifestKy"},
       {"** Unknown key [Service] ManifestKy in QLSTEP1.INI: the program does not read it"}},
      {"[INet]\r\nAccessType=ICDIRECT\r\nManifestKey=k\r\n[Service]\r\nFtpPassword=p\r\n",
       false,
       {"[INet] ManifestKey"},
       {"** Unknown key [INet] ManifestKey in QLSTEP1.INI: the program does not read it"}},
      {"[Service]\r\nRequireManifest=yes\r\n",
       true,
       {},
       {"** Invalid [Service] RequireManifest=YES in QLSTEP1.INI is taken as TRUE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Workstation ws;
    ws.WriteProgramSettings(c.ini);
    auto run = ws.NewRun();
    InitProgramSettings(*run);
    EXPECT_EQ(run->settings.RequireManifest, c.require);
    EXPECT_EQ(run->settings.UnknownSettings, c.unknown);
    const std::vector<std::string> lines = ws.LogLines();
    for (const std::string& line : c.logged) {
      // Searched for rather than compared as a whole: no case sets UpdateServerUrl, so the log
      // also holds lines about the built-in address, and the key "k" adds a line of its own.
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
  }
}

// Before the lookup, the person learns which server is asked when the settings do not name
// one, and that a manifest key is no key, not after the download it was to check.
TEST(InitProgramSettings, TheBuiltInAddressAndKeysThatAreNoKeysAreToldAtOnce) {
  // A well-formed key for these tests: InitProgramSettings checks that the value decodes and has
  // the right length, so 32 equal bytes pass although nobody made them as a key pair.
  const std::string key = Base64Encode(std::string(kEd25519PublicKeyBytes, 'k'));
  const std::string builtIn = kBuiltInUpdateServerUrl;
  struct Case {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no settings file
    std::string notice;
    std::vector<std::string> problems;
  };
  // The part of the message behind the key's name; the expected problems put "ManifestKey" or
  // "ManifestKey2" in front of it.
  const std::string noKey =
      " in [Service] of QLSTEP1.INI is not a manifest key (the Base64 of a "
      "32-byte Ed25519 public key)";
  // The "all good" case leaves ManifestKey2 out, which shows that a gap between the keys is no
  // problem. In the last case the first value is not Base64, and the second decodes properly but
  // to 31 bytes, one too few. Both are reported, in the order in which the keys are read, so one
  // bad key does not end the loop.
  const Case cases[] = {
      {"no file", std::nullopt, "No QLSTEP1.INI: the built-in update server is used", {}},
      {"no address",
       "[Service]\r\nUpdateServerUrl=  \r\nManifestKey=" + key + "\r\n",
       "No UpdateServerUrl in QLSTEP1.INI: the built-in server is used",
       {}},
      {"all good",
       "[Service]\r\nUpdateServerUrl=http://x\r\nManifestKey=" + key + "\r\nManifestKey3=" + key +
           "\r\n",
       "",
       {}},
      {"keys that are no keys",
       "[Service]\r\nUpdateServerUrl=http://x\r\nManifestKey=not base64!\r\nManifestKey2=" +
           Base64Encode(std::string(31, 'k')) + "\r\n",
       "",
       {"ManifestKey" + noKey, "ManifestKey2" + noKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workstation ws;
    if (c.ini) ws.WriteProgramSettings(*c.ini);
    auto run = ws.NewRun();
    InitProgramSettings(*run);
    EXPECT_EQ(run->settings.SettingsNotice, c.notice);
    EXPECT_EQ(run->settings.SettingsProblems, c.problems);
    const std::vector<std::string> lines = ws.LogLines();
    // Each is in the run log too.
    for (const std::string& problem : c.problems) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "** " + problem), lines.end()) << problem;
    }
    // Looks for a warning line that contains the built-in address. The short notice does not
    // contain it, so the log is where the person can read which server is meant.
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("** ", 0) == 0 && line.find(builtIn) != std::string::npos;
    });
    // The two must go together: an address taken from the settings gives neither a notice nor such
    // a line, and the built-in one gives both.
    EXPECT_EQ(logged, !c.notice.empty());
  }
}

// What a download of unknown size may come to: 1 GiB, or the settings' megabytes; a value
// that is no such number stops the start, as a key that is no key does.
TEST(InitProgramSettings, TheLimitOfADownloadOfUnknownSize) {
  // The end of the message; the expected text puts the key and the value as written, without outer
  // blanks, in front.
  const std::string bad =
      " in [Service] of QLSTEP1.INI is not a number of megabytes from 1 to 1048576";
  // Each entry is an INI line, the expected limit in bytes and the expected problem, empty for
  // none. The value " 20 " is trimmed and gives 20 * 1024 * 1024 = 20971520, which is 20 << 20.
  // The largest value, 1048576 or 2^20 megabytes, gives 2^40 bytes and needs the 64-bit type. 0
  // and 1048577 lie just outside the range, and "1e3" fails on its letter; all three keep the
  // default of 2^30.
  const std::pair<std::string, std::pair<std::uint64_t, std::string>> cases[] = {
      {"", {std::uint64_t{1} << 30, ""}},
      {"MaxFileMegabytes= 20 \r\n", {20u << 20, ""}},
      {"MaxFileMegabytes=1048576\r\n", {std::uint64_t{1} << 40, ""}},
      {"MaxFileMegabytes=0\r\n", {std::uint64_t{1} << 30, "MaxFileMegabytes=0" + bad}},
      {"MaxFileMegabytes=1048577\r\n", {std::uint64_t{1} << 30, "MaxFileMegabytes=1048577" + bad}},
      {"MaxFileMegabytes=1e3\r\n", {std::uint64_t{1} << 30, "MaxFileMegabytes=1e3" + bad}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    Workstation ws;
    ws.WriteProgramSettings("[Service]\r\nUpdateServerUrl=http://x\r\n" + line);
    auto run = ws.NewRun();
    InitProgramSettings(*run);
    EXPECT_EQ(run->settings.MaxFileBytes, expected.first);
    // An empty text stands for an empty list, not for a list with one empty problem.
    EXPECT_EQ(run->settings.SettingsProblems, expected.second.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{expected.second});
  }
}

TEST(InitProgramSettings, ASettingsFileOthersCanReadIsReported) {
  Workstation ws;
  const std::string ini = ws.WriteProgramFile("QLSTEP1.INI", "[Service]\r\nFtpPassword=p\r\n");
  // Replaces the mode with 0644: the owner reads and writes, the group and all others read.
  // Setting it explicitly makes the result independent of the mode the file was created with.
  std::filesystem::permissions(
      ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
               std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  auto run = ws.NewRun();
  InitProgramSettings(*run);
  const std::string warning = "** " + ini +
                              " holds the FTP password and can be read by other users of this "
                              "workstation; make it readable by its owner only";
  const std::vector<std::string> lines = ws.LogLines();
  // Only POSIX tells from the mode; Windows keeps it in access lists the product manages.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), warning) != lines.end(), fs::kPathSep == '/');
}

// With "setup" as the program name, the log and INI names must become SETUP.LOG and SETUP.INI, in
// upper case.
TEST(InitProgramSettings, ProgramNameComesFromTheProgramFile) {
  Workstation ws;
  // The run is built by hand because it needs another program name than the QLSTEP1 the other
  // tests work with. ProgramFolder is therefore set by hand too, before InitProgramSettings uses
  // it in the log.
  auto run = std::make_unique<RunContext>(ws.ui, ws.clock, AppInfo{ws.program, "setup"});
  run->settings.ProgramFolder = ws.program + fs::kPathSep;
  ws.WriteProgramSettings("[Service]\nUpdateServerUrl=http://x\n[INet]\nAccessType=ICDIRECT\n",
                          "SETUP.INI");
  InitProgramSettings(*run);
  EXPECT_EQ(run->settings.RunLogName, "SETUP.LOG");
  EXPECT_EQ(run->settings.InetAccessType, "ICDIRECT");
  // Comparing the whole file also proves that no warning was written and that each line ends in CR
  // LF.
  EXPECT_EQ(ws.box.Read("temp/SETUP.LOG"),
            "Found " + ws.program + fs::kPathSep +
                "SETUP.INI for INet values\r\n"
                "Using AccessType=ICDIRECT for all INet communication\r\n");
}

// The access type is checked in upper case but stored as the file spells it, so "icdirect" stays
// in lower case in both the setting and the log.
TEST(InitProgramSettings, AccessTypeChoices) {
  struct Case {
    const char* ini;  // nullptr: no QLSTEP1.INI
    const char* accessType;
    const char* proxy;
    std::vector<std::string> logAfterFound;  // nullopt-like: empty and noFile
  };
  // The section [Other] has no list of known keys, so its key x is not reported. With
  // AccessType=PROXY the type is emptied, yet ProxyHTTP is still read, because only a blank type
  // returns before that step.
  const Case cases[] = {
      {nullptr, "", "", {}},
      {"[Other]\nx=1\n", "", "", {}},
      {"[INet]\nAccessType=icdirect\nProxyHTTP=p:1\n",
       "icdirect",
       "p:1",
       {"Using AccessType=icdirect for all INet communication"}},
      {"[INet]\nAccessType=ICUSEDEFAULT\n",
       "ICUSEDEFAULT",
       "",
       {"Using AccessType=ICUSEDEFAULT for all INet communication"}},
      {"[INet]\nAccessType=PROXY\nProxyHTTP=p:1\n",
       "",
       "p:1",
       {"** Invalid [INet] AccessType=PROXY detected in QLSTEP1.INI"}},
      {"[INet]\nAccessType=IcNamedProxy\nProxyHTTP=http://proxy:3128\n",
       "IcNamedProxy",
       "http://proxy:3128",
       {"Using AccessType=IcNamedProxy for all INet communication",
        "and ProxyHTTP=http://proxy:3128 for the named proxy"}},
      {"[INet]\nAccessType=ICNAMEDPROXY\n",
       "ICNAMEDPROXY",
       "",
       {"Using AccessType=ICNAMEDPROXY for all INet communication",
        "and ProxyHTTP= for the named proxy"}},
      // The proxy's password is used, never logged.
      {"[INet]\nAccessType=ICNAMEDPROXY\nProxyHTTP=admin:S3cret@proxy:3128\n",
       "ICNAMEDPROXY",
       "admin:S3cret@proxy:3128",
       {"Using AccessType=ICNAMEDPROXY for all INet communication",
        "and ProxyHTTP=admin:****@proxy:3128 for the named proxy"}},
      // Blanks only: the proxy is not even read.
      {"[INet]\nAccessType=   \nProxyHTTP=p:1\n", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no file)");
    Workstation ws;
    // The address is put in front so that the log holds nothing about the built-in one and can be
    // compared line by line below.
    if (c.ini)
      ws.WriteProgramSettings(std::string("[Service]\nUpdateServerUrl=http://x\n") + c.ini);
    auto run = ws.NewRun();
    InitProgramSettings(*run);
    EXPECT_EQ(run->settings.InetAccessType, c.accessType);
    EXPECT_EQ(run->settings.InetProxyHttp, c.proxy);
    // Without the file InitProgramSettings returns before the "Found" line, so this case cannot
    // use the comparison at the end of the loop.
    if (!c.ini) {
      // Only that the file is missing, and what that means.
      ASSERT_EQ(ws.LogLines().size(), 1u);
      EXPECT_EQ(ws.LogLines()[0].rfind("** No " + ws.program, 0), 0u);
      continue;
    }
    std::vector<std::string> expected = {"Found " + ws.program + fs::kPathSep +
                                         "QLSTEP1.INI for INet values"};
    expected.insert(expected.end(), c.logAfterFound.begin(), c.logAfterFound.end());
    EXPECT_EQ(ws.LogLines(), expected);
  }
}

// TEMP names a folder that does not exist, so the first run.Log call fails. As the INI file is
// there, that call is the "Found" line, and the exception ends InitProgramSettings at that point.
TEST(InitProgramSettings, AnUnwritableLogIsReportedAndTheRestStaysEmpty) {
  Workstation ws;
  testing::ScopedEnv temp("TEMP", ws.box.Path("no-such-folder"));
  ws.WriteProgramSettings("[INet]\nAccessType=ICDIRECT\n");
  auto run = ws.NewRun();
  InitProgramSettings(*run);
  // The report carries the number the system gives a file in a missing folder.
  int missingFolder = 0;
  // Provokes the same failure directly to learn its number, which differs between systems. If the
  // write succeeded, the number would stay 0 and the assertion below would stop the test.
  try {
    fs::WriteNewFile(ws.box.Path("no-such-folder/QLSTEP1.LOG"), "");
  } catch (const AppError& e) {
    missingFolder = e.number();
  }
  ASSERT_NE(missingFolder, 0);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  // A search with rfind from position 0 can match only at the start, so the message must begin
  // with the number.
  EXPECT_EQ(ws.ui.messages[0].text.rfind(" (" + std::to_string(missingFolder) + ") Error: ", 0), 0u)
      << ws.ui.messages[0].text;
  EXPECT_EQ(ws.ui.messages[0].title, "Quillon Update Service");
  // RunLogName is set before the failing line and keeps its value; InetAccessType is read after it
  // and stays empty.
  EXPECT_EQ(run->settings.RunLogName, "QLSTEP1.LOG");
  EXPECT_EQ(run->settings.InetAccessType, "");
}

}  // namespace
}  // namespace ql
