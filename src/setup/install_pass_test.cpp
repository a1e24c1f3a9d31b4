#include "setup/install_pass.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "setup/install_journal.h"
#include "setup/run_step1.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::kTestTimeText;
using testing::Workstation;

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
  const std::string sep = std::string(1, fs::kPathSep);
  Workstation ws;
  std::unique_ptr<RunContext> run;
  InstallPlan plan;
};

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
  EXPECT_TRUE(Has("- update UNSUCCESSFUL for " + p));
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
  EXPECT_TRUE(Has("- update UNSUCCESSFUL for " + p));
}

TEST_F(InstallPassTest, ANewFileThatCannotBeCopiedLeavesTheOldOneInPlace) {
  // A folder where the download should be: the copy fails whoever runs the test.
  std::remove(ws.box.Path("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE").c_str());
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212/QLCOPY32.EXE");
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_TRUE(r.allBackedUp);
  EXPECT_FALSE(r.allUpdated);
  EXPECT_EQ(Product("QLCOPY32.EXE"), "old QLCOPY32.EXE");
  EXPECT_TRUE(Has("- update UNSUCCESSFUL for " + ws.product + "QLCOPY32.EXE"));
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
  EXPECT_TRUE(Has("- backup UNSUCCESSFUL for " + plan.backupDir + sep + "QLUPDATE32.EXE"));
  EXPECT_EQ(ws.box.Read("program/QL_STEP1.LST"), ListLine("QLADMIN32.EXE") + ListLine("QLW20.EXE"));
}

TEST_F(InstallPassTest, ABackupFolderThatCannotBeMadeStopsBeforeAnyFile) {
  // A level of the path is a plain file: the folder below it cannot be made by anyone.
  ws.box.Write("product/UPDATE/SERVICE/20261212/NOT-A-FOLDER", "x");
  plan.backupDir = plan.downloadDir + sep + "NOT-A-FOLDER" + sep + "BACKUP";
  InstallResult r = InstallDownloadedFiles(*run, plan);
  EXPECT_FALSE(r.backupDirMade);
  EXPECT_EQ(ws.ui.texts[Control::kTxtStatus], "Problem creating backup directory ...");
  EXPECT_EQ(ws.LogLines().back(), "** Problem creating backup directory " + plan.backupDir + sep);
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

TEST(KillFileName, TrueWhenTheFileIsGone) {
  testing::Sandbox box;
  EXPECT_TRUE(KillFileName(box.Path("missing")));
  box.Write("f", "x");
  EXPECT_TRUE(KillFileName(box.Path("F")));
  EXPECT_FALSE(box.Exists("f"));
}

}  // namespace
}  // namespace ql
