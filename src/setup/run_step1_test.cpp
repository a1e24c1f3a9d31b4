// The setup run against a real FTP server and the real FTP program.
#include "setup/run_step1.h"
#include "setup/install_pass.h"
#include "setup/ready_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "formats/manifest.h"
#include "formats/signing.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "testing/ftp_server.h"
#include "testing/test_child.h"
#include "testing/workstation.h"
#include "wizard/frm_step1.h"

namespace ql {
namespace {

namespace stdfs = std::filesystem;
using testing::FtpServerProcess;
using testing::HeldFile;
using testing::kExeSuffix;
using testing::kTestTimeText;
using testing::Native;
using testing::Sandbox;
using testing::Workstation;

const char* const kPassword = "Pw-run-7781";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

using Snapshot = testing::ProductSnapshot;

Snapshot Take(const std::string& product) {
  return testing::TakeProductSnapshot(product);
}

class RunStep1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new files on the server, in the folder the settings name.
    for (std::size_t i = 0; i < kDownloadList.size(); ++i) {
      const std::string name = kDownloadList[i];
      newFiles[name] =
          RandomBytes(i == 3 ? 1536 * 1024 : 1000 + 7919 * i, static_cast<unsigned>(100 + i));
      ws.box.Write("ftp/VAZ22/STEP1/" + name, newFiles[name]);
      if (name != "KOVMAIL32.EXE") ws.box.Write("product/" + name, "old " + name);
    }
    ws.box.Write("product/QLGLOBAL.INI", kGlobalBefore);
    ws.WriteProgramFile("QLSTEP1.CFG", "");
    // No update server is asked in these runs; the address only keeps the built-in one out.
    ws.WriteProgramSettings(std::string("[Service]\r\nUpdateServerUrl=http://127.0.0.1:1\r\n") +
                            "FtpPassword=" + kPassword + "\r\n" + serviceSettings());
    stdfs::copy_file(KOVFTP_PATH, ws.program + fs::kPathSep + "kovftp" + kExeSuffix);
    server = std::make_unique<FtpServerProcess>(ws.box.Path("ftp"), "updateservice", kPassword,
                                                ws.box.Path("ftp.log"), serverOptions());
    // The administrator's own values, which the run must keep.
    ws.WriteProgramFile("kovftp.ini",
                        "[QL_Update_Service_Step1]\r\nFTPServer=127.0.0.1\r\n"
                        "FTPPortNo=" +
                            std::to_string(server->port()) + "\r\n");
    form = std::make_unique<FrmStep1>(ws.ui, ws.clock, *ws.inet, ws.App());
    form->OnLoad();
    ws.ui.texts[Control::kTxtClientID] = " AB-1 ";
    before = Take(ws.product);
    cwd = fs::CurrentDirectory();
  }

  virtual std::vector<std::string> serverOptions() const { return {}; }
  /// More lines for the [Service] section of the program's settings.
  virtual std::string serviceSettings() const { return ""; }

  bool Run() {
    bool ok = Run_Step1(form->run(), "42");
    EXPECT_EQ(fs::CurrentDirectory(), cwd);
    EXPECT_FALSE(ws.ui.busy);
    return ok;
  }

  std::vector<std::string> Log() const { return ws.LogLines(); }
  bool Logged(const std::string& line) const {
    auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // What follows the line and ": " in the log: why it failed; "" when no such line is there.
  std::string Why(const std::string& line) const {
    for (const std::string& l : Log()) {
      if (l.rfind(line + ": ", 0) == 0) return l.substr(line.size() + 2);
    }
    return "";
  }
  std::string DownloadDir() const { return ws.product + Native("UPDATE/SERVICE/20261212"); }
  std::string InDownloadDir(const std::string& relative) const {
    return DownloadDir() + fs::kPathSep + Native(relative);
  }

  void ExpectAbortBanner() const {
    auto lines = Log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "-----------");
    EXPECT_EQ(lines[lines.size() - 2],
              std::string(" ABORTING --- Problems detected with QLSTEP1 on ") + kTestTimeText);
    EXPECT_EQ(lines.back(), "-----------");
  }

  void ExpectProductAsBefore() const { EXPECT_EQ(Take(ws.product), before); }

  void ExpectPasswordNotLogged() const {
    EXPECT_EQ(ws.LogText().find(kPassword), std::string::npos);
  }

  static constexpr const char* kGlobalBefore =
      "; Quillon global settings\r\n[Printers]\r\nDefault=LPT1\r\n\r\n[Config]\r\n"
      "Station=22\r\n\r\n[Users]\r\nAdmin=1\r\n";

  Workstation ws;
  std::map<std::string, std::string> newFiles;
  std::unique_ptr<FtpServerProcess> server;
  std::unique_ptr<FrmStep1> form;
  Snapshot before;
  std::string cwd;
};

TEST_F(RunStep1Test, InstallsTheSevenFilesAndRecordsTheClient) {
  // Two post-processing programs, each a copy of the child program that records its path.
  testing::ScopedEnv record("QLTEST_CHILD_RECORD", ws.box.Path("post"));
  const std::string child = fs::ReadFileOrThrow(testing::ChildProgramPath());
  const std::string tool =
      ws.box.Write(std::string("product/install/workstation22/ws setup") + kExeSuffix, child);
  const std::string second = ws.WriteWindowsFile(std::string("after") + kExeSuffix, child);
  for (const std::string& program : {tool, second}) {
    stdfs::permissions(program, stdfs::perms::owner_exec, stdfs::perm_options::add);
  }
  ws.WriteProgramFile("KOVSTEP1.INI", std::string("[QLSTEP1]\r\nPostExecute1=%qlws%ws setup") +
                                          kExeSuffix + "\r\nPostExecute2=%WINDIR%after" +
                                          kExeSuffix + "\r\n");

  ASSERT_TRUE(Run());

  for (const auto& [name, bytes] : newFiles) {
    EXPECT_EQ(ws.box.Read("product/" + name), bytes) << name;
    if (name != "KOVMAIL32.EXE") {
      EXPECT_EQ(ws.box.Read("product/UPDATE/SERVICE/20261212/BACKUP/" + name), "old " + name);
    }
  }
  // Wine's writer drops the blank lines between sections; Windows keeps them.
  EXPECT_EQ(ws.box.Read("product/QLGLOBAL.INI"),
            testing::WindowsOrWine(
                "; Quillon global settings\r\n[Printers]\r\nDefault=LPT1\r\n\r\n[Config]\r\n"
                "Station=22\r\nCN=AB-1\r\nUQ=42\r\n\r\n[Users]\r\nAdmin=1\r\n",
                "; Quillon global settings\r\n[Printers]\r\nDefault=LPT1\r\n[Config]\r\n"
                "Station=22\r\nCN=AB-1\r\nUQ=42\r\n[Users]\r\nAdmin=1\r\n"));
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"),
            "[QL_Update_Service_Step1]\r\nFTPServer=127.0.0.1\r\nFTPPortNo=" +
                std::to_string(server->port()) +
                "\r\nFTPPassive=TRUE\r\nFTPBinary=TRUE\r\nFTPProxy=\r\n");
  EXPECT_FALSE(ws.box.Exists("program/QLSTEP1.CTL"));
  EXPECT_FALSE(ws.box.Exists("program/QL_STEP1.LST"));
  EXPECT_EQ(ws.box.Read("post"), tool + "\n" + second + "\n");
  ExpectPasswordNotLogged();
  EXPECT_EQ(ws.box.Read("program/kovftp.ini").find(kPassword), std::string::npos);

  const std::string dl = DownloadDir();
  const std::string t = kTestTimeText;
  auto lines = Log();
  auto from = std::find(lines.begin(), lines.end(), "-----------");
  ASSERT_NE(from, lines.end());
  ASSERT_GE(lines.end() - from, 22);
  std::vector<std::string> head(from, from + 20);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "-----------",
                      " Running QLSTEP1 Version 1.0.0 on " + t,
                      "-----------",
                      "Using client number AB-1",
                      "Posting initial FTP settings to KOVFTP.INI",
                      "Adding FTP settings in KOVFTP.INI for FTPPassive",
                      "Adding FTP settings in KOVFTP.INI for FTPBinary",
                      "Adding FTP settings in KOVFTP.INI for FTPProxy",
                      "Making temporary directory for downloads - " + dl,
                      "Get current directory " + cwd,
                      "Change directory to " + dl + fs::kPathSep,
                      "FTP start at " + t,
                      "- file transfer successful for " + InDownloadDir("QLADMIN32.EXE"),
                      "- file transfer successful for " + InDownloadDir("QLUPDATE32.EXE"),
                      "- file transfer successful for " + InDownloadDir("QLUPDATE32.CFG"),
                      "- file transfer successful for " + InDownloadDir("QLCOPY32.EXE"),
                      "- file transfer successful for " + InDownloadDir("KOVMAIL32.EXE"),
                      "- file transfer successful for " + InDownloadDir("KOVFTP.EXE"),
                      "- file transfer successful for " + InDownloadDir("QLW20.EXE"),
                      "FTP finish at " + t,
                  }));
  EXPECT_EQ(*(from + 21), "Downloads NOT verified: no ManifestKey is set in QLSTEP1.INI");
  EXPECT_TRUE(Logged("Successfully posted the client number into " + ws.product + "QLGLOBAL.INI"));
  EXPECT_TRUE(Logged("Cleaning up temporary files created during run."));
  EXPECT_TRUE(Logged("** Bypass Backup of " + ws.product + "KOVMAIL32.EXE - file NOT found."));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"-----------", " Finished QLSTEP1 on " + t, "-----------"}));
  EXPECT_EQ(
      ws.ui.repaintedStatus,
      (std::vector<std::string>{
          "Downloads NOT verified: no ManifestKey is set in QLSTEP1.INI",
          "Obtaining client number ...", "Posting initial FTP settings .....",
          "Adding FTP settings for FTPPassive .....", "Adding FTP settings for FTPBinary .....",
          "Adding FTP settings for FTPProxy .....", "Making temporary directory for downloads...",
          "Transferring files in from update service ....",
          "Downloads NOT verified: no ManifestKey is set in QLSTEP1.INI"}));
}

TEST_F(RunStep1Test, AReadOnlyProductFileIsReplacedAndASecondRunTheSameDayWorks) {
  testing::MakeReadOnly(ws.box.Path("product/QLW20.EXE"));
  ASSERT_TRUE(Run());
  EXPECT_EQ(ws.box.Read("product/QLW20.EXE"), newFiles["QLW20.EXE"]);
  EXPECT_TRUE(Logged("- File attributes reset for " + ws.product + "QLW20.EXE"));

  form.reset();  // one copy of the program at a time
  auto again = std::make_unique<FrmStep1>(ws.ui, ws.clock, *ws.inet, ws.App());
  again->OnLoad();
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  ASSERT_TRUE(Run_Step1(again->run(), "43"));
  for (const auto& [name, bytes] : newFiles) EXPECT_EQ(ws.box.Read("product/" + name), bytes);
  EXPECT_EQ(ReadIniString(ws.product + "QLGLOBAL.INI", "Config", "UQ"), "43");
  // The first run's backups of the originals stay; the second run's go beside them.
  EXPECT_EQ(ws.box.Read("product/UPDATE/SERVICE/20261212/BACKUP/QLW20.EXE"), "old QLW20.EXE");
  EXPECT_TRUE(fs::IsReadOnly(ws.box.Path("product/UPDATE/SERVICE/20261212/BACKUP/QLW20.EXE")));
  EXPECT_EQ(ws.box.Read("product/UPDATE/SERVICE/20261212/BACKUP/2/QLW20.EXE"),
            newFiles["QLW20.EXE"]);
}

TEST_F(RunStep1Test, AFileMissingOnTheServerLeavesTheProductAsItWas) {
  std::remove(ws.box.Path("ftp/VAZ22/STEP1/QLCOPY32.EXE").c_str());
  EXPECT_FALSE(Run());
  ExpectProductAsBefore();
  const std::string dl = DownloadDir();
  int successful = 0;
  for (const auto& line : Log()) {
    if (line.rfind("- file transfer successful for ", 0) == 0) ++successful;
  }
  EXPECT_EQ(successful, 6);
  // The server's reason, which is also the cause the person is told.
  const std::string why = Why("- file transfer UNSUCCESSFUL for " + InDownloadDir("QLCOPY32.EXE"));
  EXPECT_THAT(why, ::testing::HasSubstr("550"));
  EXPECT_EQ(form->run().cause, "QLCOPY32.EXE was not downloaded: " + why);
  EXPECT_TRUE(Logged("Change directory to " + cwd));
  ExpectAbortBanner();
  // The account stays for the caller to remove; the script stays for the support engineer.
  EXPECT_TRUE(ws.box.Exists("program/QLSTEP1.CTL"));
  EXPECT_EQ(ReadIniString(ws.product + "QLGLOBAL.INI", "Config", "CN"), "");
}

TEST_F(RunStep1Test, AServerThatIsDownLeavesTheProductAsItWas) {
  // An earlier run the same day left its downloads, some of them empty as a power cut leaves
  // them: none may pass for this run's.
  for (const auto& [name, bytes] : newFiles) {
    ws.box.Write("product/UPDATE/SERVICE/20261212/" + name, name == "QLW20.EXE" ? "" : bytes);
  }
  const int ftpPort = server->port();
  server->Stop();
  EXPECT_FALSE(Run());
  // The product as it was before those downloads were there: they are gone, and nothing
  // was installed from them.
  ExpectProductAsBefore();
  // Each file's line says why: the server's port refused the connection.
  for (const char* name : kDownloadList) {
    EXPECT_THAT(Why("- file transfer UNSUCCESSFUL for " + InDownloadDir(name)),
                ::testing::HasSubstr(std::to_string(ftpPort)));
  }
  EXPECT_TRUE(Logged("** The FTP program ended with exit code 1"));
  ExpectAbortBanner();
  ExpectPasswordNotLogged();
}

TEST_F(RunStep1Test, ARunThatMustBeVerifiedButHasNoKeyChangesNothing) {
  ws.WriteProgramSettings(std::string("[Service]\r\nFtpPassword=") + kPassword +
                          "\r\nRequireManifest=TRUE\r\n");
  form->run().settings.RequireManifest = true;
  const std::string kovftpIni = ws.box.Read("program/kovftp.ini");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("** RequireManifest=TRUE in QLSTEP1.INI, but no ManifestKey is set: the "
             "downloads cannot be verified"));
  EXPECT_EQ(ws.ui.texts[Control::kTxtStatus],
            "Downloads cannot be verified: no ManifestKey is set in QLSTEP1.INI");
  // No account written, no folder made, nothing fetched.
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), kovftpIni);
  EXPECT_FALSE(ws.box.Exists("product/UPDATE"));
  EXPECT_EQ(server->Log().find("USER"), std::string::npos);
  ExpectProductAsBefore();
  ExpectAbortBanner();
}

TEST_F(RunStep1Test, ADownloadFolderThatCannotBeMadeStopsTheRun) {
  ws.box.Write("product/UPDATE/SERVICE", "a file where a folder belongs");
  before = Take(ws.product);
  EXPECT_FALSE(Run());
  ExpectProductAsBefore();
  EXPECT_EQ(ws.ui.texts[Control::kTxtStatus], "Problem creating temporary directories ...");
  const std::string why = Why("** Problem creating temporary directories " + DownloadDir());
  EXPECT_THAT(why, ::testing::HasSubstr("SERVICE"));
  EXPECT_EQ(form->run().cause, why);
  ExpectAbortBanner();
}

TEST_F(RunStep1Test, ABackupFolderThatCannotBeMadeStopsTheRunBeforeAnyFile) {
  // The name BACKUP is taken by a link to nowhere: the downloads arrive, the folder cannot be
  // made.
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212");
  std::error_code made;
  std::filesystem::create_directory_symlink(ws.box.Path("nowhere/at/all"), InDownloadDir("BACKUP"),
                                            made);
  if (made) GTEST_SKIP() << "no symbolic link can be made here: " << made.message();
  bool ok = Run();
  EXPECT_FALSE(ok);
  ExpectProductAsBefore();
  EXPECT_NE(Why("** Problem creating backup directory " + InDownloadDir("BACKUP/")), "");
  ExpectAbortBanner();
}

// A link put on the way to the downloads or the backups after the checks (a folder of the
// product's that its user may change) stops the run before anything is fetched or changed;
// the folder it points to stays as it was.
TEST_F(RunStep1Test, ALinkOnTheWayToTheDownloadsOrBackupsStopsTheRunBeforeAnyChange) {
  if (fs::kPathSep != '/') GTEST_SKIP() << "links of this kind are made on POSIX";
  const char* const cases[] = {"UPDATE/SERVICE", "UPDATE/SERVICE/20261212",
                               "UPDATE/SERVICE/20261212/BACKUP"};
  for (const std::string link : cases) {
    SCOPED_TRACE(link);
    stdfs::remove_all(ws.product + "UPDATE");
    const std::string outside = ws.box.MakeDir("outside-" + std::to_string(link.size()));
    ws.box.MakeDir("product/" + link.substr(0, link.rfind('/')));
    stdfs::create_directory_symlink(outside, ws.product + link);
    ASSERT_TRUE(stdfs::is_symlink(ws.product + link));
    before = Take(ws.product);
    EXPECT_FALSE(Run());
    ExpectProductAsBefore();
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_THAT(form->run().cause, ::testing::HasSubstr(" is a symbolic link"));
    ExpectAbortBanner();
  }
}

TEST_F(RunStep1Test, AFailedBackupOfTheSecondFileBringsTheFirstBack) {
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212/BACKUP/QLUPDATE32.EXE");
  EXPECT_FALSE(Run());
  ExpectProductAsBefore();
  const std::string backup = InDownloadDir("BACKUP/");
  EXPECT_TRUE(Logged("- update successful for " + ws.product + "QLADMIN32.EXE"));
  EXPECT_EQ(Why("- backup UNSUCCESSFUL for " + backup + "QLUPDATE32.EXE"),
            backup + "QLUPDATE32.EXE is a folder");
  EXPECT_TRUE(Logged("** Problems making backups of files to " + backup));
  EXPECT_TRUE(Logged("- restore successful for " + ws.product + "QLADMIN32.EXE"));
  EXPECT_TRUE(Logged("- restore removed new file " + ws.product + "KOVMAIL32.EXE"));
  ExpectAbortBanner();
}

TEST_F(RunStep1Test, AProductFileThatCannotBeDeletedEndsInTheRestore) {
  const std::string stuck = ws.product + "QLCOPY32.EXE";
  HeldFile held(stuck);
  if (!held.held()) GTEST_SKIP() << "a file cannot be held here";
  bool ok = Run();
  held.Release();
  EXPECT_FALSE(ok);
  ExpectProductAsBefore();
  EXPECT_TRUE(Logged("- unable to delete " + stuck));
  EXPECT_TRUE(Logged("** Problems copying new downloads over original files: " +
                     InDownloadDir("BACKUP/") + " to " + ws.product));
  EXPECT_TRUE(Logged("- restore successful for " + ws.product + "QLW20.EXE"));
  ExpectAbortBanner();
}

TEST_F(RunStep1Test, CopiesThatFailEndInTheRestore) {
  // The product folder itself takes no new names: every staged copy fails.
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212");
  HeldFile held(ws.product);
  if (!held.held()) GTEST_SKIP() << "a folder cannot be held here";
  bool ok = Run();
  held.Release();
  EXPECT_FALSE(ok);
  ExpectProductAsBefore();
  EXPECT_NE(Why("- update UNSUCCESSFUL for " + ws.product + "QLADMIN32.EXE"), "");
  EXPECT_TRUE(Logged(std::string("- restored all files successfully at ") + kTestTimeText));
  ExpectAbortBanner();
}

// A slow server, so that the FTP program can be caught in the middle of a file.
class RunStep1KilledTest : public RunStep1Test {
 protected:
  std::vector<std::string> serverOptions() const override { return {"--rate", "400000"}; }
};

TEST_F(RunStep1KilledTest, AKilledTransferLeavesNoFileThatCounts) {
  // Large enough that the program has written part of it to disk long before the end.
  ws.box.Write("ftp/VAZ22/STEP1/QLCOPY32.EXE", RandomBytes(4 * 1024 * 1024, 7));
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    const std::string part = InDownloadDir("QLCOPY32.EXE.part");
    for (int i = 0; i < 600 && !killed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::error_code error;
      if (stdfs::file_size(part, error) > 0 && !error && testing::KillChildProgram("kovftp")) {
        killed = true;
      }
    }
  });
  bool ok = Run();
  killed = true;
  killer.join();
  EXPECT_FALSE(ok);
  ExpectProductAsBefore();
  EXPECT_FALSE(ws.box.Exists("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE"));
  EXPECT_TRUE(Logged("- file transfer UNSUCCESSFUL for " + InDownloadDir("QLCOPY32.EXE")));
  ExpectAbortBanner();
}

// Run as root, the setup works only in folders that nobody else can swap or fill.
TEST_F(RunStep1Test, AsRootAFolderAnotherUserCouldChangeStopsTheStart) {
  if (!fs::OthersCanChangeBlocks()) GTEST_SKIP() << "such a folder stops the setup of root only";
  const std::string product = ws.product;
  stdfs::permissions(product, stdfs::perms::all);
  std::vector<Blocker> found = FindBlockers(form->run());
  ASSERT_EQ(found.size(), 1u) << BlockersMessage(found);
  EXPECT_THAT(found[0].problem, ::testing::HasSubstr("The product folder " + product +
                                                     " is not safe to work in as root: "));
  EXPECT_THAT(found[0].problem, ::testing::HasSubstr("may be written by all users"));
  stdfs::permissions(product, stdfs::perms::others_write | stdfs::perms::group_write,
                     stdfs::perm_options::remove);
  // The program folder below a folder that all may write.
  const std::string above = fs::DirName(ws.program);
  stdfs::permissions(above, stdfs::perms::all);
  found = FindBlockers(form->run());
  stdfs::permissions(above, stdfs::perms::others_write | stdfs::perms::group_write,
                     stdfs::perm_options::remove);
  ASSERT_FALSE(found.empty());
  EXPECT_THAT(found[0].problem, ::testing::HasSubstr("The program folder " + ws.program));
  EXPECT_TRUE(FindBlockers(form->run()).empty());
  ExpectProductAsBefore();
}

// A server that tells no size and never ends a file: each download stops at the settings'
// limit (no check before the run told a size), and the run fails with that cause.
class RunStep1EndlessTest : public RunStep1Test {
 protected:
  std::vector<std::string> serverOptions() const override { return {"--no-size", "--endless"}; }
  std::string serviceSettings() const override { return "MaxFileMegabytes=2\r\n"; }
};

TEST_F(RunStep1EndlessTest, EveryDownloadStopsAtItsLimitAndNothingIsInstalled) {
  EXPECT_EQ(form->run().settings.MaxFileBytes, 2u * 1024 * 1024);
  EXPECT_FALSE(Run());
  ExpectProductAsBefore();
  const std::string why = Why("- file transfer UNSUCCESSFUL for " + InDownloadDir("QLCOPY32.EXE"));
  EXPECT_THAT(why, ::testing::HasSubstr("would grow past the 2097152 bytes allowed for it"));
  // Nothing of it stays on the disk.
  EXPECT_FALSE(ws.box.Exists("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE"));
  EXPECT_FALSE(ws.box.Exists("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE.part"));
  EXPECT_THAT(form->run().cause, ::testing::HasSubstr("would grow past"));
  ExpectAbortBanner();
}

// Runs whose downloads are checked against the manifest signed by the vendor's key. Each
// case prepares the server's folder (after the manifest of the true files is there) and
// says what the run must log; a run that fails leaves the product as it was.
struct VerifyCase {
  const char* name;
  std::vector<std::string> serverOptions;
  std::function<void(Sandbox& box, const std::map<std::string, std::string>& files)> prepare;
  std::string logged;  // the line that says how the check ended
};

const std::string kVendorSeed(32, '\x5a');
const std::string kFtpFolder = "ftp/VAZ22/STEP1/";

std::string SignedManifest(const std::map<std::string, std::string>& files,
                           const std::string& expires = "2027-01-31T00:00:00Z",
                           const std::string& seed = kVendorSeed) {
  std::vector<ManifestFile> listed;
  for (const char* name : kDownloadList) {
    const std::string& bytes = files.at(name);
    listed.push_back({name, bytes.size(), Sha256Hex(bytes)});
  }
  return ManifestText(expires, listed, seed);
}

class VerifiedRunTest : public RunStep1Test, public ::testing::WithParamInterface<VerifyCase> {
 protected:
  std::vector<std::string> serverOptions() const override { return GetParam().serverOptions; }
  // The vendor's key second, as while a new key is being brought in.
  std::string serviceSettings() const override {
    return "ManifestKey=" + Base64Encode(Ed25519KeysFromSeed(std::string(32, '\x01')).publicKey) +
           "\r\nManifestKey2=" + Base64Encode(Ed25519KeysFromSeed(kVendorSeed).publicKey) + "\r\n";
  }
};

TEST_P(VerifiedRunTest, TheDownloadsAreCheckedBeforeTheProductIsTouched) {
  const VerifyCase& c = GetParam();
  ws.box.Write(kFtpFolder + kManifestName, SignedManifest(newFiles));
  c.prepare(ws.box, newFiles);
  const bool ok = Run();
  EXPECT_TRUE(Logged(c.logged)) << ws.LogText();
  ExpectPasswordNotLogged();
  if (c.logged.rfind("Downloads verified", 0) == 0) {
    ASSERT_TRUE(ok);
    for (const auto& [name, bytes] : newFiles) EXPECT_EQ(ws.box.Read("product/" + name), bytes);
    EXPECT_FALSE(ws.box.Exists("program/QLSTEP1.DIGESTS"));
    return;
  }
  EXPECT_FALSE(ok);
  ExpectProductAsBefore();
  ExpectAbortBanner();
  // Nothing of the installation pass began.
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("Backup - "), std::string::npos) << line;
    EXPECT_EQ(line.find("** Bypass Backup"), std::string::npos) << line;
  }
}

const std::string kFailed = "** Download verification FAILED: ";
const std::string kManifest = kManifestName;

INSTANTIATE_TEST_SUITE_P(
    Manifests, VerifiedRunTest,
    ::testing::Values(
        VerifyCase{"AGoodManifest",
                   {},
                   [](Sandbox&, const auto&) {},
                   "Downloads verified: the size and SHA-256 hash of every file are those the "
                   "signed QLSTEP1.MANIFEST gives"},
        VerifyCase{"OneFileChangedOnTheServer",
                   {},
                   [](Sandbox& box, const auto& files) {
                     std::string bytes = files.at("QLCOPY32.EXE");
                     bytes[bytes.size() / 2] ^= 1;
                     box.Write(kFtpFolder + "QLCOPY32.EXE", bytes);
                   },
                   kFailed + "QLCOPY32.EXE differs from the manifest in its SHA-256 hash"},
        // Every data connection ends after 4096 bytes and SIZE agrees with the cut.
        VerifyCase{"FilesCutShortWithASizeThatAgrees",
                   {"--truncate-after", "4096", "--size-after-cut"},
                   [](Sandbox&, const auto&) {},
                   kFailed + "QLUPDATE32.EXE differs from the manifest in its size: 4096 bytes "
                             "arrived, the manifest says 8919"},
        VerifyCase{
            "SignedByAnotherKey",
            {},
            [](Sandbox& box, const auto& files) {
              box.Write(kFtpFolder + kManifest,
                        SignedManifest(files, "2027-01-31T00:00:00Z", std::string(32, '\x02')));
            },
            kFailed + kManifest + " has a bad signature, or one made by a key not in the settings"},
        VerifyCase{
            "ASignatureThatDoesNotMatchTheText",
            {},
            [](Sandbox& box, const auto& files) {
              std::string text = SignedManifest(files);
              text.replace(text.find("2027-01-31"), 4, "2099");
              box.Write(kFtpFolder + kManifest, text);
            },
            kFailed + kManifest + " has a bad signature, or one made by a key not in the settings"},
        VerifyCase{"AnExpiredManifest",
                   {},
                   [](Sandbox& box, const auto& files) {
                     box.Write(kFtpFolder + kManifest,
                               SignedManifest(files, "2026-12-01T00:00:00Z"));
                   },
                   kFailed + kManifest + " expired at 2026-12-01T00:00:00Z"},
        VerifyCase{"AManifestOfSixFiles",
                   {},
                   [](Sandbox& box, const auto& files) {
                     std::vector<ManifestFile> listed;
                     for (const char* name : kDownloadList) {
                       if (std::string(name) == "KOVFTP.EXE") continue;
                       listed.push_back({name, files.at(name).size(), Sha256Hex(files.at(name))});
                     }
                     box.Write(kFtpFolder + kManifest,
                               ManifestText("2027-01-31T00:00:00Z", listed, kVendorSeed));
                   },
                   kFailed + kManifest + " does not name KOVFTP.EXE"},
        VerifyCase{"AManifestOfEightFiles",
                   {},
                   [](Sandbox& box, const auto& files) {
                     std::vector<ManifestFile> listed;
                     for (const char* name : kDownloadList) {
                       listed.push_back({name, files.at(name).size(), Sha256Hex(files.at(name))});
                     }
                     listed.push_back({"QLEXTRA.DLL", 5, Sha256Hex("extra")});
                     box.Write(kFtpFolder + "QLEXTRA.DLL", "extra");
                     box.Write(kFtpFolder + kManifest,
                               ManifestText("2027-01-31T00:00:00Z", listed, kVendorSeed));
                   },
                   // A stray file in the signed folder does not fail the workstations.
                   "Downloads verified: the size and SHA-256 hash of every file are those the "
                   "signed QLSTEP1.MANIFEST gives"},
        VerifyCase{"NoManifestOnTheServer",
                   {},
                   [](Sandbox& box, const auto&) {
                     std::remove(box.Path(kFtpFolder + kManifest).c_str());
                   },
                   kFailed + "no " + kManifest + " arrived from the update service"}),
    [](const ::testing::TestParamInfo<VerifyCase>& param) { return param.param.name; });

// The checks before a run, on workstations with one blocker or several: every one is found
// at once, and nothing changes on the way (no account in kovftp.ini, no folder in the
// product, no update file fetched from the server).
// The check's list and the manifest it fetches go to TEMP, which may be a folder that all
// may write: links planted under their names are never written through.
TEST_F(RunStep1Test, TheChecksNeverWriteThroughALinkInTemp) {
  if (fs::kPathSep != '/') GTEST_SKIP() << "links of this kind are made on POSIX";
  const std::string victim = ws.box.Write("outside/victim", "not the product's");
  stdfs::permissions(victim, stdfs::perms::owner_read | stdfs::perms::owner_write);
  const std::string temp = ws.temp + fs::kPathSep;
  for (const char* name : {"QLSTEP1.CHK", "QLSTEP1.CHK.MANIFEST.part"}) {
    stdfs::create_symlink(victim, temp + name);
  }
  RunContext& run = form->run();
  run.settings.ManifestKeys["ManifestKey"] =
      Base64Encode(Ed25519KeysFromSeed(kVendorSeed).publicKey);
  ws.box.Write(kFtpFolder + kManifestName, SignedManifest(newFiles));
  const std::vector<Blocker> found = FindBlockers(run);
  EXPECT_TRUE(found.empty()) << BlockersMessage(found);
  EXPECT_EQ(ws.box.Read("outside/victim"), "not the product's");
  EXPECT_EQ(stdfs::status(victim).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The manifest was fetched all the same, through a file of the check's own.
  EXPECT_NE(server->Log().find("RETR /VAZ22/STEP1/" + std::string(kManifestName)),
            std::string::npos);
}

TEST_F(RunStep1Test, EveryBlockerIsFoundAtOnceAndNothingChanges) {
  const std::string where = "127.0.0.1:" + std::to_string(server->port());
  const std::string vendorKey = Base64Encode(Ed25519KeysFromSeed(kVendorSeed).publicKey);
  struct Case {
    std::string name;
    std::function<void(RunContext& run)> prepare;
    std::vector<std::string> found;  // a part of each blocker's text, in order
  };
  std::unique_ptr<HeldFile> held;
  const std::vector<Case> cases = {
      {"nothing in the way", [](RunContext&) {}, {}},
      {"a product file that cannot be replaced",
       [&](RunContext&) { held = std::make_unique<HeldFile>(ws.product + "QLW20.EXE"); },
       {"QLW20.EXE in " + ws.product + " cannot be replaced: "}},
      {"a manifest required without a key",
       [](RunContext& run) { run.settings.RequireManifest = true; },
       {"RequireManifest=TRUE in QLSTEP1.INI, but no ManifestKey is set"}},
      {"a wrong password",
       [](RunContext& run) { run.settings.FtpPassword = "not-the-password"; },
       {"The update service's FTP server " + where + " cannot be used: "}},
      {"a file missing on the server",
       [&](RunContext&) { stdfs::remove(ws.box.Path(kFtpFolder + "QLCOPY32.EXE")); },
       {"QLCOPY32.EXE cannot be had from " + where + ": "}},
      {"an expired manifest",
       [&](RunContext& run) {
         run.settings.ManifestKeys["ManifestKey"] = vendorKey;
         ws.box.Write(kFtpFolder + kManifestName, SignedManifest(newFiles, "2026-12-01T00:00:00Z"));
       },
       {"The update cannot be verified: QLSTEP1.MANIFEST expired at 2026-12-01T00:00:00Z"}},
      {"settings the FTP program refuses, and a file that cannot be replaced",
       [&](RunContext&) {
         held = std::make_unique<HeldFile>(ws.product + "QLW20.EXE");
         WriteIniString(ws.program + fs::kPathSep + "kovftp.ini", "QL_Update_Service_Step1",
                        "FTPStallSeconds", "0");
       },
       {"QLW20.EXE in ", "The update service's FTP server " + where +
                             " could not be checked: the FTP program ended with exit code 2"}},
      {"several at once",
       [&](RunContext& run) {
         held = std::make_unique<HeldFile>(ws.product + "QLADMIN32.EXE");
         stdfs::remove(ws.box.Path(kFtpFolder + "QLUPDATE32.CFG"));
         run.settings.ManifestKeys["ManifestKey"] = vendorKey;
         ws.box.Write(kFtpFolder + kManifestName, "not a manifest");
       },
       {"QLADMIN32.EXE in ", "QLUPDATE32.CFG cannot be had from ",
        "The update cannot be verified: QLSTEP1.MANIFEST is not a manifest"}},
  };
  const std::string ftpSettings = ws.box.Read("program/kovftp.ini");
  const std::map<std::string, std::string> serverFiles = newFiles;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext& run = form->run();
    const ProgramSettings settings = run.settings;
    c.prepare(run);
    const std::string ftpSettingsOfCase = ws.box.Read("program/kovftp.ini");
    if (held && !held->held()) {
      held.reset();
      run.settings = settings;
      ws.box.Write("program/kovftp.ini", ftpSettings);
      continue;  // a file cannot be held here (POSIX without root)
    }
    const std::vector<Blocker> found = FindBlockers(run);
    ASSERT_EQ(found.size(), c.found.size()) << BlockersMessage(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NE(found[i].problem.find(c.found[i]), std::string::npos) << found[i].problem;
      EXPECT_FALSE(found[i].remedy.empty());
      EXPECT_EQ(found[i].problem.find(kPassword), std::string::npos);
    }
    EXPECT_EQ(ws.box.Read("program/kovftp.ini"), ftpSettingsOfCase);
    ExpectProductAsBefore();
    EXPECT_FALSE(ws.box.Exists("product/UPDATE"));
    EXPECT_FALSE(ws.box.Exists("temp/QLSTEP1.CHK"));
    EXPECT_FALSE(ws.box.Exists("temp/QLSTEP1.CHK.MANIFEST"));
    // Put back as it was for the next workstation.
    held.reset();
    run.settings = settings;
    ws.box.Write("program/kovftp.ini", ftpSettings);
    for (const auto& [name, bytes] : serverFiles) ws.box.Write(kFtpFolder + name, bytes);
    stdfs::remove(ws.box.Path(kFtpFolder + kManifestName));
  }
  // What the server told of each size is the most the run will fetch of it.
  EXPECT_TRUE(FindBlockers(form->run()).empty());
  for (const auto& [name, bytes] : newFiles) {
    EXPECT_EQ(form->run().downloadSizes[name], bytes.size()) << name;
  }
  // Sizes were asked; no update file was fetched (only manifests were).
  const std::string log = server->Log();
  for (const char* name : kDownloadList) {
    EXPECT_EQ(log.find(std::string("RETR /VAZ22/STEP1/") + name), std::string::npos) << log;
  }
  EXPECT_NE(log.find("SIZE "), std::string::npos) << log;
}

}  // namespace
}  // namespace ql
