#include "setup/install_pass.h"

#include <cstdio>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/app_error.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "setup/install_journal.h"
#include "setup/run_step1.h"
#include "testing/sandbox.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using ::testing::HasSubstr;
using testing::kTestTimeText;
using testing::Workstation;
namespace stdfs = std::filesystem;

// A product folder with the old copies, a download folder with the new ones.
class InstallPassTest : public ::testing::Test {
 protected:
  InstallPassTest() {
    run = ws.NewRun();
    run->settings.RunLogName = "QLSTEP1.LOG";
    plan.appDir = ws.product;
    plan.downloadDir = ws.box.MakeDir("product/UPDATE/SERVICE/20261212");
    plan.backupDir = plan.downloadDir + sep + "BACKUP";
    plan.scriptFile = ws.program + sep + "QLSTEP1.CTL";
    plan.backupListFile = ws.program + sep + "QL_STEP1.LST";
    plan.journalFile = ws.program + sep + "QLSTEP1.JNL";
    for (const char* name : kDownloadList) {
      ws.box.Write(std::string("product/") + name, std::string("old ") + name);
      ws.box.Write(std::string("product/UPDATE/SERVICE/20261212/") + name,
                   std::string("new ") + name);
    }
  }

  std::string Product(const std::string& name) const { return ws.box.Read("product/" + name); }
  std::string Backup(const std::string& name) const {
    return ws.box.Read("product/UPDATE/SERVICE/20261212/BACKUP/" + name);
  }
  std::string ListLine(const std::string& name, const std::string& folder = "") const {
    return name + ";" + plan.backupDir + sep + folder + ";" + ws.product + "\r\n";
  }
  bool Has(const std::string& line) const {
    for (const auto& l : ws.LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The line, followed by ": " and why; the reason, when the run has none yet, is its cause.
  [[nodiscard]] std::string Why(const std::string& line) const {
    for (const auto& l : ws.LogLines()) {
      if (l.rfind(line + ": ", 0) == 0 && l.size() > line.size() + 2) {
        return l.substr(line.size() + 2);
      }
    }
    return "";
  }
  const std::string sep = std::string(1, fs::kPathSep);
  Workstation ws;
  std::unique_ptr<RunContext> run;
  InstallPlan plan;
};

// The folders of a run's downloads, made a level at a time and held: while held, where the
// system keeps a held folder in its place (Windows), none of them can be renamed.
TEST(MakeAndHoldFolders, MakesEachLevelAndHoldsItInPlace) {
  testing::Sandbox box;
  const std::string top = box.MakeDir("product") + fs::kPathSep;
  std::vector<fs::Folder> held;
  std::string why;
  ASSERT_TRUE(MakeAndHoldFolders(top, top + testing::Native("UPDATE/SERVICE/20261212"), held, why))
      << why;
  EXPECT_EQ(held.size(), 4u);
  EXPECT_TRUE(fs::IsDirectory(box.Path("product/UPDATE/SERVICE/20261212")));
  // Found as they are the second time.
  std::vector<fs::Folder> again;
  ASSERT_TRUE(MakeAndHoldFolders(top, top + testing::Native("UPDATE/SERVICE"), again, why)) << why;
  EXPECT_EQ(again.size(), 3u);
  again.clear();
  if (fs::kPathSep == '\\') {
    EXPECT_THROW(fs::RenameFile(box.Path("product/UPDATE"), box.Path("moved")), AppError);
    held.clear();
    EXPECT_NO_THROW(fs::RenameFile(box.Path("product/UPDATE"), box.Path("moved")));
  }
  // A file on the way stops it, with the file named.
  box.Write("file/x", "");
  std::vector<fs::Folder> none;
  EXPECT_FALSE(MakeAndHoldFolders(box.Path("file"), box.Path("file/x/y"), none, why));
  EXPECT_THAT(why, HasSubstr(box.Path("file/x")));
  EXPECT_FALSE(box.Exists("file/x/y"));
}

TEST_F(InstallPassTest, BacksUpEveryFileAndInstallsTheNewOnes) {
  ws.box.Write("product/UPDATE/SERVICE/20261212/BACKUP/QLW20.EXE", "backup of an earlier run");
  // A second name of the original, to tell the backup is that very file.
  const std::string original = ws.box.Path("original-QLADMIN32.EXE");
  fs::LinkFile(ws.product + "QLADMIN32.EXE", original);
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_TRUE(r.backupDirMade && r.allBackedUp && r.allUpdated);
  std::string expectedList;
  for (const char* name : kDownloadList) {
    EXPECT_EQ(Product(name), std::string("new ") + name);
    if (std::string(name) == "QLW20.EXE") continue;
    EXPECT_EQ(Backup(name), std::string("old ") + name);
    expectedList += ListLine(name);
  }
  // An earlier run's backup is never replaced: this run's goes beside it.
  EXPECT_EQ(Backup("QLW20.EXE"), "backup of an earlier run");
  EXPECT_EQ(Backup("2/QLW20.EXE"), "old QLW20.EXE");
  expectedList += ListLine("QLW20.EXE", "2" + sep);
  EXPECT_EQ(ws.box.Read("program/QL_STEP1.LST"), expectedList);
  EXPECT_EQ(ws.box.Read("program/QLSTEP1.CTL"),
            "QLADMIN32.EXE\r\nQLUPDATE32.EXE\r\nQLUPDATE32.CFG\r\nQLCOPY32.EXE\r\n"
            "KOVMAIL32.EXE\r\nKOVFTP.EXE\r\nQLW20.EXE\r\n");
  // On one volume no byte is copied: the backup is the original, the product file the
  // download.
  EXPECT_TRUE(fs::SameFile(plan.backupDir + sep + "QLADMIN32.EXE", original));
  EXPECT_TRUE(fs::SameFile(ws.product + "QLADMIN32.EXE", plan.downloadDir + sep + "QLADMIN32.EXE"));
  auto lines = ws.LogLines();
  ASSERT_EQ(lines.size(), 1u + 7 * 3);
  EXPECT_EQ(lines[0], "Making backup directory before replacing new downloads - " + plan.backupDir);
  EXPECT_EQ(lines[1], "Backup - QLADMIN32.EXE to " + plan.backupDir + sep);
  EXPECT_EQ(lines[2], "- backup successful for " + plan.backupDir + sep + "QLADMIN32.EXE");
  EXPECT_EQ(lines[3], "- update successful for " + ws.product + "QLADMIN32.EXE");
  // No temporary name is left beside any product file; the journal waits for its commit.
  for (const char* name : kDownloadList) {
    EXPECT_FALSE(ws.box.Exists(std::string("product/") + name + ".qlstep1-new")) << name;
  }
  auto journal = ReadJournal(plan.journalFile);
  ASSERT_TRUE(journal);
  EXPECT_FALSE(journal->committed);
  EXPECT_EQ(journal->changes.size(), 7u);
}

TEST_F(InstallPassTest, AMissingFileIsCopiedInWithoutABackup) {
  std::remove(ws.box.Path("product/KOVMAIL32.EXE").c_str());
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_TRUE(r.allBackedUp && r.allUpdated);
  EXPECT_EQ(Product("KOVMAIL32.EXE"), "new KOVMAIL32.EXE");
  EXPECT_FALSE(ws.box.Exists("product/UPDATE/SERVICE/20261212/BACKUP/KOVMAIL32.EXE"));
  EXPECT_TRUE(Has("** Bypass Backup of " + ws.product + "KOVMAIL32.EXE - file NOT found."));
  EXPECT_NE(ws.box.Read("program/QL_STEP1.LST").find(ListLine("KOVMAIL32.EXE")), std::string::npos);
}

TEST_F(InstallPassTest, AReadOnlyFileIsReplacedAfterItsAttributesAreReset) {
  testing::MakeReadOnly(ws.box.Path("product/QLCOPY32.EXE"));
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_TRUE(r.allUpdated);
  EXPECT_EQ(Product("QLCOPY32.EXE"), "new QLCOPY32.EXE");
  auto lines = ws.LogLines();
  const std::string p = ws.product + "QLCOPY32.EXE";
  auto at = std::find(lines.begin(), lines.end(), "- File attributes are 1 (READ ONLY) for " + p);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "- File attributes reset for " + p);
  EXPECT_EQ(*(at + 2), "- update successful for " + p);
  // The backup keeps the original's read-only attribute, so a restore brings it back too.
  EXPECT_TRUE(fs::IsReadOnly(plan.backupDir + sep + "QLCOPY32.EXE"));
}

TEST_F(InstallPassTest, AFileThatCannotBeDeletedIsLeftAsItWasAndNotRecorded) {
  const std::string p = ws.product + "QLUPDATE32.CFG";
  testing::HeldFile inUse(p);
  if (!inUse.held()) GTEST_SKIP() << "a file cannot be kept from deletion here";
  InstallResult r = InstallDownloadedFiles(*run, plan);
  inUse.Release();
  EXPECT_TRUE(r.allBackedUp);
  EXPECT_FALSE(r.allUpdated);
  EXPECT_EQ(Product("QLUPDATE32.CFG"), "old QLUPDATE32.CFG");
  EXPECT_NE(Why("- update UNSUCCESSFUL for " + p), "");
  EXPECT_THAT(run->cause, HasSubstr("cannot replace QLUPDATE32.CFG: "));
  EXPECT_TRUE(Has("- unable to delete " + p));
  EXPECT_EQ(ws.box.Read("program/QL_STEP1.LST").find("QLUPDATE32.CFG"), std::string::npos);
  // The others were still installed.
  EXPECT_EQ(Product("QLW20.EXE"), "new QLW20.EXE");
}

TEST_F(InstallPassTest, AReadOnlyAttributeThatCannotBeResetLeavesTheFileAsItWas) {
  const std::string p = ws.product + "QLCOPY32.EXE";
  testing::MakeReadOnly(p);
  // An immutable file (POSIX) keeps its attributes; a file held open on Windows does not.
  if (fs::kPathSep == '\\') GTEST_SKIP() << "a held file's attributes can still be changed";
  testing::HeldFile held(p);
  if (!held.held()) GTEST_SKIP() << "a file's attributes cannot be held here";
  InstallResult r = InstallDownloadedFiles(*run, plan);
  held.Release();
  EXPECT_FALSE(r.allUpdated);
  EXPECT_EQ(Product("QLCOPY32.EXE"), "old QLCOPY32.EXE");
  EXPECT_TRUE(Has("- File attributes are 1 (READ ONLY) for " + p));
  EXPECT_FALSE(Has("- File attributes reset for " + p));
  EXPECT_EQ(Why("- update UNSUCCESSFUL for " + p), p + " stays read-only");
}

TEST_F(InstallPassTest, ANewFileThatCannotBeCopiedLeavesTheOldOneInPlace) {
  // A folder where the download should be: the copy fails whoever runs the test.
  std::remove(ws.box.Path("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE").c_str());
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE");
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_TRUE(r.allBackedUp);
  EXPECT_FALSE(r.allUpdated);
  EXPECT_EQ(Product("QLCOPY32.EXE"), "old QLCOPY32.EXE");
  // The system's reason: the download is a folder.
  const std::string why = Why("- update UNSUCCESSFUL for " + ws.product + "QLCOPY32.EXE");
  EXPECT_NE(why, "");
  EXPECT_EQ(run->cause, "cannot replace QLCOPY32.EXE: " + why);
  EXPECT_FALSE(Has("- unable to delete " + ws.product + "QLCOPY32.EXE"));
  EXPECT_EQ(ws.box.Read("program/QL_STEP1.LST").find("QLCOPY32.EXE"), std::string::npos);
}

TEST_F(InstallPassTest, AFailedBackupStopsTheReplacementOfLaterFiles) {
  // The second file's backup name is taken by a folder.
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212/BACKUP/QLUPDATE32.EXE");
  std::remove(ws.box.Path("product/QLW20.EXE").c_str());
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_FALSE(r.allBackedUp);
  EXPECT_TRUE(r.allUpdated);
  EXPECT_EQ(Product("QLADMIN32.EXE"), "new QLADMIN32.EXE");
  EXPECT_EQ(Product("QLUPDATE32.EXE"), "old QLUPDATE32.EXE");
  EXPECT_EQ(Product("KOVFTP.EXE"), "old KOVFTP.EXE");
  EXPECT_EQ(Backup("KOVFTP.EXE"), "old KOVFTP.EXE");  // later files are still backed up
  EXPECT_EQ(Product("QLW20.EXE"), "new QLW20.EXE");   // and missing ones still copied in
  const std::string backup = plan.backupDir + sep + "QLUPDATE32.EXE";
  EXPECT_EQ(Why("- backup UNSUCCESSFUL for " + backup), backup + " is a folder");
  EXPECT_EQ(run->cause, "cannot back up QLUPDATE32.EXE: " + backup + " is a folder");
  EXPECT_EQ(ws.box.Read("program/QL_STEP1.LST"), ListLine("QLADMIN32.EXE") + ListLine("QLW20.EXE"));
}

TEST_F(InstallPassTest, ABackupFolderThatCannotBeMadeStopsBeforeAnyFile) {
  // A level of the path is a plain file: the folder below it cannot be made by anyone.
  ws.box.Write("product/UPDATE/SERVICE/20261212/NOT-A-FOLDER", "x");
  plan.backupDir = plan.downloadDir + sep + "NOT-A-FOLDER" + sep + "BACKUP";
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_FALSE(r.backupDirMade);
  EXPECT_EQ(ws.ui.texts[Control::kTxtStatus], "Problem creating backup directory ...");
  const std::string line = ws.LogLines().back();
  const std::string head = "** Problem creating backup directory " + plan.backupDir + sep + ": ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  // The system's reason, and the level it could not make.
  EXPECT_THAT(line, HasSubstr("NOT-A-FOLDER" + sep + "BACKUP"));
  EXPECT_EQ(run->cause, line.substr(head.size()));
  for (const char* name : kDownloadList) EXPECT_EQ(Product(name), std::string("old ") + name);
}

TEST_F(InstallPassTest, TheRestorePutsEveryOriginalBackAndRemovesNewFiles) {
  std::remove(ws.box.Path("product/QLW20.EXE").c_str());
  testing::MakeReadOnly(ws.box.Path("product/KOVFTP.EXE"));
  ASSERT_TRUE(InstallDownloadedFiles(*run, plan).allUpdated);
  auto fresh = ws.NewRun();
  ASSERT_TRUE(RestoreOriginalFiles(*fresh, plan.journalFile, "QLSTEP1.LOG"));
  for (const char* name : kDownloadList) {
    if (std::string(name) == "QLW20.EXE") continue;
    EXPECT_EQ(Product(name), std::string("old ") + name);
  }
  EXPECT_FALSE(ws.box.Exists("product/QLW20.EXE"));
  EXPECT_TRUE(fs::IsReadOnly(ws.box.Path("product/KOVFTP.EXE")));
  auto lines = ws.LogLines();
  ASSERT_EQ(lines.size(), 2u + 7 + 1);
  EXPECT_EQ(lines[0], "----------");
  EXPECT_EQ(lines[1], "- restoring all files in " + plan.journalFile +
                          " back to their original versions at " + kTestTimeText);
  EXPECT_EQ(lines[2], "- restore successful for " + ws.product + "QLADMIN32.EXE");
  EXPECT_EQ(lines[8], "- restore removed new file " + ws.product + "QLW20.EXE");
  EXPECT_EQ(lines[9], std::string("- restored all files successfully at ") + kTestTimeText);
  EXPECT_TRUE(ws.box.Exists("program/QL_STEP1.LST"));  // the list stays
  EXPECT_FALSE(ws.box.Exists("program/QLSTEP1.JNL"));  // nothing is left to settle
  for (const char* name : kDownloadList) {
    EXPECT_FALSE(ws.box.Exists(std::string("product/") + name + ".qlstep1-old")) << name;
  }
}

TEST_F(InstallPassTest, TheRestoreGoesOnPastAFileItCannotDelete) {
  ASSERT_TRUE(InstallDownloadedFiles(*run, plan).allUpdated);
  const std::string stuck = ws.product + "QLUPDATE32.EXE";
  testing::HeldFile inUse(stuck);
  if (!inUse.held()) GTEST_SKIP() << "a file cannot be kept from deletion here";
  auto fresh = ws.NewRun();
  bool restored = RestoreOriginalFiles(*fresh, plan.journalFile, "QLSTEP1.LOG");
  inUse.Release();
  EXPECT_FALSE(restored);
  EXPECT_EQ(Product("QLW20.EXE"), "old QLW20.EXE");
  EXPECT_TRUE(Has("- restore UNSUCCESSFUL for " + stuck));
  EXPECT_EQ(ws.LogLines().back(),
            "-** problems restoring all files in " + plan.journalFile + " at " + kTestTimeText);
  // The journal stays for the next start to try again.
  EXPECT_TRUE(ws.box.Exists("program/QLSTEP1.JNL"));
  EXPECT_FALSE(ws.box.Exists("product/QLUPDATE32.EXE.qlstep1-old"));
}

TEST_F(InstallPassTest, RestoringAnEmptyJournalSucceeds) {
  InstallJournal(plan.journalFile).Begin();
  EXPECT_TRUE(RestoreOriginalFiles(*run, plan.journalFile, "QLSTEP1.LOG"));
  EXPECT_EQ(ws.LogLines(),
            (std::vector<std::string>{
                "----------",
                "- restoring all files in " + plan.journalFile +
                    " back to their original versions at " + kTestTimeText,
                std::string("- restored all files successfully at ") + kTestTimeText}));
}

// The start-up settle of a journal left beside the program, with the journal's text written
// by hand as a copied, restored or corrupt one would be.
class SettleTest : public InstallPassTest {
 protected:
  SettleTest() {
    run->settings.FtpScriptName = "QLSTEP1.CTL";
    victim = ws.box.Write("outside/victim.txt", "not the product's");
    ws.box.Write("outside/evil.exe", "planted");
    backup = ws.box.MakeDir("product/UPDATE/SERVICE/20261212/BACKUP") + sep;
  }

  // Writes the journal: the header, then each record's fields joined by tabs.
  void WriteJournal(const std::vector<std::vector<std::string>>& records,
                    const std::string& header = "QLSTEP1-JOURNAL 1") const {
    std::string text = header + "\r\n";
    for (const auto& fields : records) {
      for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
      text += "\r\n";
    }
    ws.box.Write("program/QLSTEP1.JNL", text);
  }

  std::string victim;
  std::string backup;
};

TEST_F(SettleTest, AJournalThatNamesAnythingButTheProductsFilesTouchesNothing) {
  const std::string p = ws.product;
  const std::string outside = ws.box.Path("outside") + sep;
  const std::string mode = "420";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> records;
    std::string header;
    std::string fault;  // what the refusal says is wrong
  };
  const std::vector<Case> cases = {
      {"a new file outside the product",
       {{"file", victim, "", victim + ".qlstep1-new", mode, "", ""}},
       "QLSTEP1-JOURNAL 1",
       "record 1 names " + victim + ", which is not a file directly in " + p},
      {"a way up out of the product",
       {{"file", p + "QLW20.EXE", backup + "QLW20.EXE", p + "QLW20.EXE.qlstep1-new", mode, "", ""},
        {"file", p + ".." + sep + "outside" + sep + "victim.txt", "", p + "x.qlstep1-new", mode, "",
         ""}},
       "QLSTEP1-JOURNAL 1",
       "record 2 names " + p + ".." + sep + "outside" + sep + "victim.txt"},
      {"an original planted outside",
       {{"file", p + "QLW20.EXE", outside + "evil.exe", p + "QLW20.EXE.qlstep1-new", mode, "", ""}},
       "QLSTEP1-JOURNAL 1",
       "record 1 names " + outside + "evil.exe, which is not a backup in " + p + "UPDATE" + sep +
           "SERVICE"},
      {"an original in the product but not among its backups",
       {{"ini", p + "QLGLOBAL.INI", p + "QLW20.EXE", mode}},
       "QLSTEP1-JOURNAL 1",
       "record 1 names " + p + "QLW20.EXE, which is not a backup"},
      {"a temporary name outside the product",
       {{"file", p + "QLW20.EXE", backup + "QLW20.EXE", victim, mode, "", ""}},
       "QLSTEP1-JOURNAL 1",
       "record 1 names " + victim + ", which is not a file directly in " + p},
      {"a corrupt record",
       {{"file", p + "QLW20.EXE", backup + "QLW20.EXE", p + "QLW20.EXE.qlstep1-new", "x", "", ""}},
       "QLSTEP1-JOURNAL 1",
       "not a journal of an installation pass"},
      {"a file that is no journal at all",
       {},
       "#!/bin/sh",
       "not a journal of an installation pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJournal(c.records, c.header);
    const std::string journal = ws.box.Read("program/QLSTEP1.JNL");
    const auto before = testing::TakeProductSnapshot(ws.product);
    std::string why;
    EXPECT_EQ(SettleInterruptedRun(*run, &why), Settled::kRefused);
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    // What the person can do: the journal's path, and that moving it aside lets them start.
    EXPECT_NE(why.find("Move " + plan.journalFile + " aside"), std::string::npos) << why;
    EXPECT_TRUE(Has(why));
    // Nothing touched: the files outside, the product, the journal itself.
    EXPECT_EQ(ws.box.Read("outside/victim.txt"), "not the product's");
    EXPECT_EQ(ws.box.Read("outside/evil.exe"), "planted");
    EXPECT_EQ(testing::TakeProductSnapshot(ws.product), before);
    EXPECT_EQ(ws.box.Read("program/QLSTEP1.JNL"), journal);
  }
}

// What the records name is looked at on the disk: a link planted where a backup, a folder of
// the backups or a product file should be is never followed, and nothing is settled.
TEST_F(SettleTest, ALinkWhereTheRecordsExpectAFileOrFolderTouchesNothing) {
  if (fs::kPathSep != '/') GTEST_SKIP() << "links of this kind are made on POSIX";
  const std::string p = ws.product;
  const std::string date = p + "UPDATE" + sep + "SERVICE" + sep + "20261212";
  stdfs::permissions(victim, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto record = [&](const std::string& original) {
    return std::vector<std::string>{
        "file", p + "QLW20.EXE", original, p + "QLW20.EXE.qlstep1-new", std::to_string(0666), "",
        ""};
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string fault;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"a backup that is a link to a file outside",
       [&] { stdfs::create_symlink(victim, backup + "QLW20.EXE"); },
       backup + "QLW20.EXE is a symbolic link"},
      {"a folder of the backups that is a link to a folder outside",
       [&] {
         stdfs::remove_all(date + sep + "BACKUP");
         stdfs::create_symlink(ws.box.Path("outside"), date + sep + "BACKUP");
         ws.box.Write("outside/QLW20.EXE", "planted");
       },
       date + sep + "BACKUP is a symbolic link"},
      {"a product file that is a link to a file outside",
       [&] {
         ws.box.Write("product/UPDATE/SERVICE/20261212/BACKUP/QLW20.EXE", "old");
         stdfs::remove(p + "QLW20.EXE");
         stdfs::create_symlink(victim, p + "QLW20.EXE");
       },
       p + "QLW20.EXE is a symbolic link"},
      {"a folder of the backups that all may write",
       [&] {
         ws.box.Write("product/UPDATE/SERVICE/20261212/BACKUP/QLW20.EXE", "old");
         stdfs::permissions(backup, stdfs::perms::all);
       },
       "another user could change what the records name", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !fs::OthersCanChangeBlocks()) continue;
    c.plant();
    WriteJournal({record(backup + "QLW20.EXE")});
    const auto before = testing::TakeProductSnapshot(ws.product);
    std::string why;
    EXPECT_EQ(SettleInterruptedRun(*run, &why), Settled::kRefused);
    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
    EXPECT_EQ(testing::TakeProductSnapshot(ws.product), before);
    EXPECT_EQ(ws.box.Read("outside/victim.txt"), "not the product's");
    EXPECT_EQ(fs::GetAttributes(victim), 0600u);
    EXPECT_FALSE(Has("- restore successful for " + p + "QLW20.EXE"));
    // Put back for the next case.
    stdfs::remove(p + "QLW20.EXE");
    ws.box.Write("product/QLW20.EXE", "old QLW20.EXE");
    stdfs::remove_all(date);  // a link in it goes, never what it points to
    stdfs::remove(ws.box.Path("outside/QLW20.EXE"));
    ws.box.MakeDir("product/UPDATE/SERVICE/20261212/BACKUP");
  }
}

TEST_F(SettleTest, ALostBackupIsSettledByWhatTheDiskHolds) {
  const std::string p = ws.product;
  const std::string target = p + "QLW20.EXE";
  const fs::FileStamp stamp = *fs::StampOf(target);
  auto record = [&](const fs::FileStamp& s) {
    return std::vector<std::string>{"file",
                                    target,
                                    backup + "QLW20.EXE",
                                    target + ".qlstep1-new",
                                    "420",
                                    std::to_string(s.size),
                                    std::to_string(s.modified)};
  };
  // The backup's name never reached the disk, and neither did the replacement: the file
  // still is the one the journal saw, so nothing is missing.
  WriteJournal({record(stamp)});
  EXPECT_EQ(SettleInterruptedRun(*run), Settled::kUndone);
  EXPECT_EQ(Product("QLW20.EXE"), "old QLW20.EXE");
  EXPECT_TRUE(Has("- " + target + " was never replaced; nothing to restore"));
  EXPECT_FALSE(ws.box.Exists("program/QLSTEP1.JNL"));
  // A file that is no longer that version, with nothing to put back: not undone, the
  // journal stays.
  WriteJournal({record(fs::FileStamp{stamp.size + 1, stamp.modified})});
  EXPECT_EQ(SettleInterruptedRun(*run), Settled::kFailed);
  EXPECT_TRUE(Has("- restore UNSUCCESSFUL for " + target));
  EXPECT_TRUE(ws.box.Exists("program/QLSTEP1.JNL"));
}

TEST_F(SettleTest, AnUndoGivesBackPermissionsOnlyAndLogsEveryFileItRemoves) {
  const std::string p = ws.product;
  fs::LinkFile(p + "QLW20.EXE", backup + "QLW20.EXE");
  ws.box.Write("product/QLW20.EXE.qlstep1-new", "new QLW20.EXE");
  fs::RenameFile(p + "QLW20.EXE.qlstep1-new", p + "QLW20.EXE");
  ws.box.Write("product/KOVMAIL32.EXE.qlstep1-new", "staged");
  // 04755: set-user-id must never come back from a journal.
  WriteJournal({{"file", p + "QLW20.EXE", backup + "QLW20.EXE", p + "QLW20.EXE.qlstep1-new",
                 std::to_string(04755), "", ""},
                {"file", p + "KOVMAIL32.EXE", "", p + "KOVMAIL32.EXE.qlstep1-new", "0", "", ""}});
  EXPECT_EQ(SettleInterruptedRun(*run), Settled::kUndone);
  EXPECT_EQ(Product("QLW20.EXE"), "old QLW20.EXE");
  // POSIX permission bits: what Windows keeps is attribute flags.
  if (fs::kPathSep == '/') {
    EXPECT_EQ(fs::GetAttributes(p + "QLW20.EXE"), 0755u);
  }
  EXPECT_TRUE(Has("- removed temporary file " + p + "KOVMAIL32.EXE.qlstep1-new"));
  EXPECT_TRUE(Has("- restore removed new file " + p + "KOVMAIL32.EXE"));
}

TEST(KillFileName, TrueWhenTheFileIsGone) {
  testing::Sandbox box;
  EXPECT_TRUE(KillFileName(box.Path("missing")));
  box.Write("f", "x");
  EXPECT_TRUE(KillFileName(box.Path("F")));
  EXPECT_FALSE(box.Exists("f"));
}

}  // namespace
}  // namespace ql
