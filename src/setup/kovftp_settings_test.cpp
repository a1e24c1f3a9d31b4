/*
 * Runs the functions that create, fill in and clean the FTP settings file on a test workstation,
 * then compares the file's exact text, the log and the status messages. The fixture writes the
 * program settings first and loads them into a run, so the password posted later can be recognised
 * in the file. A test then puts its own kovftp.ini in place or leaves it out, calls one or more
 * functions on the run and reads the file back.
 */
#include "setup/kovftp_settings.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "setup/kovftp_settings.h"
#include "testing/workstation.h"
#include "update_client/program_settings.h"

namespace ql {
namespace {

using testing::kTestTimeText;
using testing::Workstation;

// Gives each test a fresh workstation and a run whose settings are loaded, with no kovftp.ini in
// the program folder yet.
class KovftpSettingsTest : public ::testing::Test {
 protected:
  KovftpSettingsTest() {
    // Of the FTP values only the password is given here; the others the tests expect, such as
    // FTPUser=updateservice and port 21, do not come from this text.
    ws.WriteProgramSettings(
        "[Service]\r\nUpdateServerUrl=http://127.0.0.1:1\r\nFtpPassword=pw-from-settings\r\n");
    // The settings text has to be on disk before this point, because the password the tests look
    // for in kovftp.ini comes from it.
    run = ws.NewRun();
    InitProgramSettings(*run);
    // Spelled in capitals on purpose: the check opens and logs the name it is given but creates
    // the file under KovftpIniPath, so the log shows KOVFTP.INI while the folder lists kovftp.ini.
    upper = ws.program + fs::kPathSep + "KOVFTP.INI";
  }

  // Declared before the run so that it is destroyed after it.
  Workstation ws;
  std::unique_ptr<RunContext> run;
  std::string upper;
};

// Creation follows the table order, with FTPDestDir sixth, and writes FTPProxy even though its
// value is empty.
TEST_F(KovftpSettingsTest, AMissingFileIsCreatedWithTheEightKeysForItsOwnerOnly) {
  ASSERT_TRUE(Check_KOVFTP_INI(*run, upper));
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), std::string("[QL_Update_Service_Step1]\r\n"
                                                           "FTPServer=") +
                                                   kBuiltInFtpServer +
                                                   "\r\n"
                                                   "FTPUser=updateservice\r\n"
                                                   "FTPPassword=pw-from-settings\r\n"
                                                   "FTPPassive=TRUE\r\n"
                                                   "FTPBinary=TRUE\r\n"
                                                   "FTPDestDir=\\VAZ22\\STEP1\r\n"
                                                   "FTPProxy=\r\n"
                                                   "FTPPortNo=21\r\n");
  // The exact listing proves that no second file appears under the capital spelling.
  EXPECT_EQ(ws.box.List("program"), (std::vector<std::string>{"QLSTEP1.INI", "kovftp.ini"}));
  if (testing::KeepsAccessLists()) {
    EXPECT_TRUE(testing::IsOwnerOnly(ws.box.Path("program/kovftp.ini")));
  }
  // Loading the settings already logged a line, so the five lines of the check are compared from
  // the end, and six is the least the log can hold.
  auto lines = ws.LogLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 5, lines.end()),
      (std::vector<std::string>{" ",
                                std::string("----- Check for the existence of KOVFTP.INI at ") +
                                    kTestTimeText + " for " + upper,
                                "** Required input file: " + upper + " not found.",
                                "** Created file: " + upper, " "}));
}

// The file is written in small letters and looked up in capitals. It lacks the update service's
// section, yet the check returns true without adding it, because being able to open the file is
// all it asks.
TEST_F(KovftpSettingsTest, AnExistingFileInAnyCaseIsNotLookedInto) {
  const std::string theirs = "; the administrator's own\n[Other]\nFTPServer=ftp.example.net\n";
  ws.WriteProgramFile("kovftp.ini", theirs);
  ASSERT_TRUE(Check_KOVFTP_INI(*run, upper));
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), theirs);
  EXPECT_EQ(ws.LogLines().back(), std::string("----- Finish KOVFTP.INI file check routine at ") +
                                      kTestTimeText + " for " + upper);
}

// Covers the branch of PostFtpSettings for a file that is already there, where the rights are
// narrowed before the first key is written.
TEST_F(KovftpSettingsTest, AnExistingFileIsKeptFromOthersBeforeTheAccountGoesIn) {
  const std::string ini = ws.WriteProgramFile("kovftp.ini", "[QL_Update_Service_Step1]\r\n");
  testing::MakeReadOnly(ini);  // any mode others could read
  fs::SetNormalAttributes(ini);
  PostFtpSettings(*run);
  EXPECT_NE(ws.box.Read("program/kovftp.ini").find("FTPPassword=pw-from-settings"),
            std::string::npos);
  // POSIX takes every right but the owner's; Windows keeps the access list the product set.
  if (fs::kPathSep == '/') {
    // 0600 is read and write for the owner and nothing for the group or others. It is tested after
    // the posting, so it also shows that the key writes kept the mode.
    EXPECT_EQ(testing::PermissionsOf(ini), 0600u);
  }
}

// Posting goes by postPlace, not by table order: FTPDestDir has place 3 and so lands right after
// the password, where a file made by the start-up check has it sixth.
TEST_F(KovftpSettingsTest, PostingIntoAMissingFileWritesTheServerThenTheAccountThenTheRest) {
  PostFtpSettings(*run);
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), std::string("[QL_Update_Service_Step1]\r\n"
                                                           "FTPServer=") +
                                                   kBuiltInFtpServer +
                                                   "\r\n"
                                                   "FTPUser=updateservice\r\n"
                                                   "FTPPassword=pw-from-settings\r\n"
                                                   "FTPDestDir=\\VAZ22\\STEP1\r\n"
                                                   "FTPPassive=TRUE\r\n"
                                                   "FTPBinary=TRUE\r\n"
                                                   "FTPProxy=\r\n"
                                                   "FTPPortNo=21\r\n");
  if (testing::KeepsAccessLists()) {
    EXPECT_TRUE(testing::IsOwnerOnly(ws.box.Path("program/kovftp.ini")));
  }
  // The account is written without a word; each setting filled in is told.
  const std::vector<std::string> filled = {"FTPServer", "FTPPassive", "FTPBinary", "FTPProxy",
                                           "FTPPortNo"};
  // The log and the status line use different wording for the same key, so each gets its own
  // expected list, in posting order.
  std::vector<std::string> logged;
  std::vector<std::string> shown;
  for (const std::string& key : filled) {
    logged.push_back("Adding FTP settings in KOVFTP.INI for " + key);
    shown.push_back("Adding FTP settings for " + key + " .....");
  }
  auto lines = ws.LogLines();
  ASSERT_GE(lines.size(), filled.size());
  // Only the tail is compared, since the log already holds earlier lines.
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(filled.size()), lines.end()),
            logged);
  // Compared whole, so a status message for an account key would fail here.
  EXPECT_EQ(ws.ui.repaintedStatus, shown);

  // Follows the account through a run: present after posting, gone after removal, with the section
  // header and the five other keys still in the file.
  EXPECT_TRUE(AccountKeysLeft(*run));
  Remove_FTPSettings(*run);
  EXPECT_FALSE(AccountKeysLeft(*run));
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), std::string("[QL_Update_Service_Step1]\r\n"
                                                           "FTPServer=") +
                                                   kBuiltInFtpServer +
                                                   "\r\n"
                                                   "FTPPassive=TRUE\r\n"
                                                   "FTPBinary=TRUE\r\n"
                                                   "FTPProxy=\r\n"
                                                   "FTPPortNo=21\r\n");
}

// Each kind of key meets an old value: the three account keys are overwritten where they stand,
// FTPBinary is blank and becomes TRUE, and FTPServer, FTPPassive, FTPProxy and FTPPortNo keep what
// the file says.
TEST_F(KovftpSettingsTest, PostingReplacesTheAccountAndFillsInOnlyBlankSettings) {
  ws.WriteProgramFile("kovftp.ini",
                      "[QL_Update_Service_Step1]\r\nFTPServer=ftp.example.net\r\n"
                      "FTPUser=old-user\r\nFTPPassword=old-pw\r\nFTPPassive=FALSE\r\n"
                      "FTPBinary=\r\nFTPDestDir=\\OLD\r\nFTPProxy=proxy:8080\r\n"
                      "FTPPortNo=2121\r\n");
  // Counting the lines first lets the later comparison cover exactly what the posting logged,
  // which is one line for FTPBinary.
  const std::size_t before = ws.LogLines().size();
  PostFtpSettings(*run);
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"),
            "[QL_Update_Service_Step1]\r\nFTPServer=ftp.example.net\r\n"
            "FTPUser=updateservice\r\nFTPPassword=pw-from-settings\r\nFTPPassive=FALSE\r\n"
            "FTPBinary=TRUE\r\nFTPDestDir=\\VAZ22\\STEP1\r\nFTPProxy=proxy:8080\r\n"
            "FTPPortNo=2121\r\n");
  auto lines = ws.LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"Adding FTP settings in KOVFTP.INI for FTPBinary"}));
  EXPECT_EQ(ws.ui.repaintedStatus,
            (std::vector<std::string>{"Adding FTP settings for FTPBinary ....."}));
}

// The text is made awkward on purpose: an FTPUser in another section must survive, while an
// indented key with blanks around its equals sign and a key in small letters must still be found
// and removed.
TEST_F(KovftpSettingsTest, RemovalTakesOnlyTheAccountKeysAndCanBeRepeated) {
  const std::string before =
      "; kept\n[Other]\nFTPUser=someone else\n\n"
      "[QL_Update_Service_Step1]\nFTPServer=127.0.0.1\n  FTPUser = updateservice\n"
      "FTPPassword=secret\nFTPPassive=FALSE\nftpdestdir=\\VAZ22\\STEP1\nFTPPortNo=2121\n";
  const std::string after =
      "; kept\n[Other]\nFTPUser=someone else\n\n"
      "[QL_Update_Service_Step1]\nFTPServer=127.0.0.1\n"
      "FTPPassive=FALSE\nFTPPortNo=2121\n";
  // Wine rewrites the whole file: CR LF endings, no blank lines, no blanks around "=".
  const std::string expected = testing::WindowsOrWine(
      after,
      "; kept\r\n[Other]\r\nFTPUser=someone else\r\n[QL_Update_Service_Step1]\r\n"
      "FTPServer=127.0.0.1\r\nFTPPassive=FALSE\r\nFTPPortNo=2121\r\n");
  // The mixed-case name shows that the settings path resolves to the file already there, whatever
  // its spelling.
  ws.WriteProgramFile("KovFtp.Ini", before);
  Remove_FTPSettings(*run);
  EXPECT_EQ(ws.box.Read("program/KovFtp.Ini"), expected);
  // The keys are gone by now, so the second call must leave the text alone and must not fail.
  Remove_FTPSettings(*run);
  EXPECT_EQ(ws.box.Read("program/KovFtp.Ini"), expected);
  auto lines = ws.LogLines();
  // One line from loading the settings plus one for each removal, the second included although it
  // had nothing to remove.
  ASSERT_EQ(lines.size(), 3u);  // after the settings' own first line
  EXPECT_EQ(lines[1], "Remove FTP settings from KOVFTP.INI");
  EXPECT_EQ(lines[2], "Remove FTP settings from KOVFTP.INI");
}

// The log write throws, and Remove_FTPSettings holds that exception until the keys are deleted.
TEST_F(KovftpSettingsTest, TheAccountLeavesEvenWhenTheLogCannotBeWritten) {
  ws.WriteProgramFile("kovftp.ini", "[QL_Update_Service_Step1]\r\nFTPPassword=secret\r\n");
  // With TEMP naming a folder that does not exist, the log file cannot be written.
  testing::ScopedEnv temp("TEMP", ws.box.Path("no-such-folder"));
  // A new run is made after TEMP has changed. It does not go through InitProgramSettings, so its
  // log name is set by hand.
  auto fresh = ws.NewRun();
  fresh->settings.RunLogName = "QLSTEP1.LOG";
  Remove_FTPSettings(*fresh);
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), "[QL_Update_Service_Step1]\r\n");
  // Exactly one message: the held log failure is reported once, after the removal.
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Quillon Update Service");
}

}  // namespace
}  // namespace ql
