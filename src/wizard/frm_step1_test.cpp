#include "wizard/frm_step1.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "setup/install_journal.h"
#include "setup/install_pass.h"
#include "setup/kovftp_settings.h"
#include "testing/canned_http_server.h"
#include "testing/ftp_server.h"
#include "testing/sandbox.h"
#include "testing/test_child.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::kTestTimeText;
using testing::ProcessEnded;
using testing::ScopedEnv;
using testing::Workstation;

// A workstation with the program's files in place and a viewer that records how it was
// started instead of showing anything.
class FormTest : public ::testing::Test {
 protected:
  // The defaults let a load succeed: the required-file list asks for size 5 and the file holds the
  // five bytes "12345". The tests directly on this fixture never press the action button, so
  // nothing has to answer at the server address. A test that needs a failing load overwrites one
  // of these files before it calls OnLoad.
  FormTest() {
    ws.WriteWindowsFile("ctl3d32.dll", "12345");
    ws.WriteProgramFile("QLSTEP1.CFG", "%WINDIR%;ctl3d32.dll;5\r\n");
    ws.WriteProgramSettings(
        "[Service]\r\nUpdateServerUrl=http://127.0.0.1:1\r\nFtpPassword=pw\r\n");
    ws.UseRecordingViewer(ws.box.Path("viewer-args"));
  }

  // Reads the file anew at each call, so the answer is the state at that moment; call it after the
  // step under test, not before.
  std::string KovftpIni() const { return ws.box.Read("program/kovftp.ini"); }

  // The viewer's arguments, once it has run (it is started without waiting).
  std::string ViewerArgs() const {
    // Waits at most 200 times 25 ms, about five seconds. After that it returns whatever is there,
    // so a viewer that never ran shows up as a failed comparison rather than a hang.
    for (int i = 0; i < 200 && ws.box.Read("viewer-args").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ws.box.Read("viewer-args");
  }

  // A string rather than a character, because expressions such as sep + "missing.dll" would
  // otherwise be pointer arithmetic on the literal.
  const std::string sep = std::string(1, fs::kPathSep);
  // The window is built on references into this object. As a member of the base fixture it is
  // constructed before, and destroyed after, a window that a derived fixture holds.
  Workstation ws;
};

TEST_F(FormTest, LoadOnAGoodWorkstationShowsTheProductFolder) {
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  form.OnLoad();
  EXPECT_FALSE(ws.ui.ended);
  EXPECT_TRUE(ws.ui.messages.empty());
  EXPECT_EQ(ws.ui.texts[Control::kLblMessage], "Update the following folder:\r\n" + ws.product);
  for (Control c : {Control::kLblCustomer, Control::kLblAddress, Control::kLblCity,
                    Control::kLblStateZip, Control::kLblPhone}) {
    EXPECT_EQ(ws.ui.texts[c], "");
  }
  // Centred means half of the room left over: (15360 - 6825) / 2 gives 4267, the half being
  // dropped by integer division, and (11520 - 4800) / 2 gives 3360.
  EXPECT_EQ(ws.ui.left, (1024 * 15 - 6825) / 2);
  EXPECT_EQ(ws.ui.top, (768 * 15 - 4800) / 2);
  EXPECT_EQ(form.InvalidIdCount(), 0);
  // The settings keep the program folder with a trailing separator, while ws.program has none.
  // ws.product already ends in one, which is why file names are appended to it directly.
  EXPECT_EQ(form.run().settings.ProgramFolder, ws.program + sep);

  // One spelling for the FTP program's settings, the one it reads itself.
  const std::string ftpIni = ws.program + sep + "kovftp.ini";
  const std::string cfg = ws.program + sep + "QLSTEP1.CFG";
  const std::string dll = ws.windir + sep + "ctl3d32.dll";
  const std::string t = kTestTimeText;
  // Compares the whole log, so an extra, missing or moved line fails the test. The fixture writes
  // no kovftp.ini, hence the "not found" line followed by the one that says it was created.
  EXPECT_EQ(ws.LogLines(),
            (std::vector<std::string>{
                "Found " + ws.program + sep + "QLSTEP1.INI for INet values",
                " ",
                "----- Check for the existence of KOVFTP.INI at " + t + " for " + ftpIni,
                "** Required input file: " + ftpIni + " not found.",
                "** Created file: " + ftpIni,
                " ",
                " ",
                "----- Start file check routine at " + t + " for " + cfg,
                " ",
                "- Checking for file " + dll,
                "   Found " + dll,
                "   Verifying file size of 5 for " + dll,
                "   File Size: 5",
                " ",
                "----- Finish file check routine at " + t + " for " + cfg,
            }));
  // The load copies the password from QLSTEP1.INI into the FTP program's settings. That is why the
  // tests of the ways out look for this key to be gone again.
  EXPECT_NE(KovftpIni().find("FTPPassword=pw\r\n"), std::string::npos);
}

TEST_F(FormTest, TheMessageLabelShowsTheInternetAccessChoice) {
  struct Case {
    const char* inet;
    const char* tail;
  };
  // An empty or blank AccessType adds nothing to the label. Other values are recognised in either
  // case but shown as they were written, and the named proxy choice brings a ProxyHTTP line even
  // when no proxy is set.
  const Case cases[] = {
      {"", ""},
      {"AccessType=   \r\n", ""},
      {"AccessType=ICDIRECT\r\n", "\r\n\r\nAccessType=ICDIRECT"},
      {"AccessType=icNamedProxy\r\nProxyHTTP=proxy:3128\r\n",
       "\r\n\r\nAccessType=icNamedProxy\r\nProxyHTTP=proxy:3128"},
      {"AccessType=ICNAMEDPROXY\r\n", "\r\n\r\nAccessType=ICNAMEDPROXY\r\nProxyHTTP="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inet);
    // A new workstation for each case keeps one case's files and log out of the next. The
    // fixture's constructor does not prepare it, so it gets its own required-file list, left empty
    // so that there is nothing to check.
    Workstation local;
    local.WriteProgramFile("QLSTEP1.CFG", "");
    local.WriteProgramSettings(std::string("[INet]\r\n") + c.inet);
    FrmStep1 form(local.ui, local.clock, *local.inet, local.App());
    form.OnLoad();
    EXPECT_EQ(local.ui.texts[Control::kLblMessage],
              "Update the following folder:\r\n" + local.product + c.tail);
  }
}

// What the settings leave to the built-in address is on the status line before the lookup;
// a manifest key that is no key ends the program before anything is typed or fetched.
TEST_F(FormTest, TheSettingsAreJudgedAtLoad) {
  {
    // The inner scope ends this window's life, and with it the program lock, before the next block
    // builds another. If it were still alive, the second window would stop as a copy already
    // running.
    SCOPED_TRACE("no address");
    ws.WriteProgramSettings("[Service]\r\nFtpPassword=pw\r\n");
    FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
    form.OnLoad();
    EXPECT_FALSE(ws.ui.ended);
    EXPECT_EQ(ws.ui.texts[Control::kTxtStatus],
              "No UpdateServerUrl in QLSTEP1.INI: the built-in server is used");
  }
  {
    SCOPED_TRACE("a key that is no key");
    ws.ui.messages.clear();
    ws.WriteProgramSettings(
        "[Service]\r\nUpdateServerUrl=http://127.0.0.1:1\r\nManifestKey=abc\r\n");
    FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
    EXPECT_THROW(form.OnLoad(), ProcessEnded);
    EXPECT_EQ(ws.ui.outcome, Outcome::kBlocked);
    ASSERT_EQ(ws.ui.messages.size(), 1u);
    EXPECT_EQ(ws.ui.messages[0].title, "Setup cannot start");
    EXPECT_EQ(
        ws.ui.messages[0].text,
        "The settings in QLSTEP1.INI cannot be used:\r\nManifestKey in [Service] of QLSTEP1.INI "
        "is not a manifest key (the Base64 of a 32-byte Ed25519 public key).\r\n\r\nPlease "
        "correct " +
            ws.program + sep + "QLSTEP1.INI and start the setup again.");
    // The account never went into the FTP program's settings.
    EXPECT_EQ(KovftpIni().find("FTPPassword"), std::string::npos);
  }
}

TEST_F(FormTest, AFailedRequiredFileCheckEndsTheProgramBeforeTheWindowShows) {
  // Replaces the fixture's list with one that names a file the workstation does not have, so the
  // check ends in "not found".
  ws.WriteProgramFile("QLSTEP1.CFG", "%WINDIR%;missing.dll;0\r\n");
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  EXPECT_THROW(form.OnLoad(), ProcessEnded);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "ERRORS discovered");
  // The product's words, and the first file that failed the check.
  const std::string& text = ws.ui.messages[0].text;
  const std::string head = "One or more required files are missing or out of date!\r\nCause: ";
  const std::string tail = sep + "missing.dll not found\r\n\r\nPlease click 'Ok' for details.";
  // The text between head and tail is the path of the Windows folder, which the test leaves open.
  // rfind with position 0 asks whether the text starts with head.
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // The size comparison has to come first: with a text shorter than the tail the unsigned
  // subtraction would wrap and substr would throw.
  EXPECT_TRUE(text.size() > tail.size() && text.substr(text.size() - tail.size()) == tail) << text;
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kError);
  EXPECT_EQ(ws.ui.messages[0].buttons, MsgButtons::kOk);
  EXPECT_TRUE(ws.ui.unloaded);
  EXPECT_EQ(ViewerArgs(), ws.temp + sep + "QLSTEP1.LOG\n");
  // The account keys left the FTP program's settings on the way out.
  const std::string ini = KovftpIni();
  EXPECT_EQ(ini.find("FTPUser"), std::string::npos);
  EXPECT_EQ(ini.find("FTPPassword"), std::string::npos);
  // The server entry is still there, which shows that the account keys were taken out one by one
  // and the file was not deleted or emptied.
  EXPECT_NE(ini.find("FTPServer="), std::string::npos);
  auto lines = ws.LogLines();
  ASSERT_GE(lines.size(), 4u);
  // Counts back from the end, because the ordinary load lines come first. The last four are a
  // blank, the error heading, one line not compared here, and the removal of the account. The size
  // check above keeps these indexes from wrapping.
  EXPECT_EQ(lines[lines.size() - 4], " ");
  EXPECT_EQ(lines[lines.size() - 3], "-- ** ERRORS discovered during file check routine at " +
                                         std::string(kTestTimeText) + " for " + ws.program + sep +
                                         "QLSTEP1.CFG");
  EXPECT_EQ(lines.back(), "Remove FTP settings from KOVFTP.INI");
}

TEST_F(FormTest, TheLogReachesTheViewerAsOneArgumentWhateverItsFolder) {
  ws.WriteProgramFile("QLSTEP1.CFG", "%WINDIR%;missing.dll;0\r\n");
  // Two blanks in a row: a path split at blanks and joined again with single ones would not match.
  // TEMP must point here before the load, since the log is written to that folder.
  const std::string temp = ws.box.MakeDir("temp with  blanks");
  ScopedEnv tempEnv("TEMP", temp);
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  EXPECT_THROW(form.OnLoad(), ProcessEnded);
  EXPECT_EQ(ViewerArgs(), temp + sep + "QLSTEP1.LOG\n");
}

TEST_F(FormTest, AnUnexpectedFailureInTheLoadIsReportedAndTheWindowClosesInOrder) {
  ws.WriteProgramFile("QLSTEP1.CFG", "%WINDIR%;missing.dll;0\r\n");
  // With the viewer gone the load fails twice over: the missing file is reported first, then
  // opening the log for the person fails as well. The number returned here is the error code
  // expected in the second message.
  const int cannotStart = ws.RemoveViewer();
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  EXPECT_THROW(form.OnLoad(), ProcessEnded);
  ASSERT_EQ(ws.ui.messages.size(), 2u);
  EXPECT_EQ(ws.ui.messages[0].title, "ERRORS discovered");
  EXPECT_EQ(ws.ui.messages[1].title, "Quillon Update Service");
  EXPECT_EQ(ws.ui.messages[1].text.rfind(" (" + std::to_string(cannotStart) + ") Error: ", 0), 0u)
      << ws.ui.messages[1].text;
  // Even after the unexpected failure the window went through its normal closing, which removes
  // the account and logs it.
  EXPECT_EQ(KovftpIni().find("FTPPassword"), std::string::npos);
  EXPECT_EQ(ws.LogLines().back(), "Remove FTP settings from KOVFTP.INI");
}

TEST_F(FormTest, ATempFolderThatDoesNotExistIsReportedNotACrash) {
  ScopedEnv temp("TEMP", ws.box.Path("no-such-temp"));
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  EXPECT_THROW(form.OnLoad(), ProcessEnded);
  ASSERT_FALSE(ws.ui.messages.empty());
  // How many messages appear, and their wording, is left open here; the test holds the program to
  // its own two titles and to an orderly end.
  for (const auto& m : ws.ui.messages) {
    EXPECT_TRUE(m.title == "Quillon Update Service" || m.title == "ERRORS discovered") << m.title;
  }
  EXPECT_TRUE(ws.ui.ended);
  EXPECT_EQ(KovftpIni().find("FTPPassword"), std::string::npos);
}

TEST_F(FormTest, ASecondCopyEndsBeforeItReadsOrWritesAnything) {
  // The first copy holds the lock, as a running wizard does.
  fs::FileLock first = fs::FileLock::TryLock(ws.program + sep + "QLSTEP1.LCK");
  ASSERT_TRUE(first.held());
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  EXPECT_THROW(form.OnLoad(), ProcessEnded);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_NE(ws.ui.messages[0].text.find("already running on this workstation"), std::string::npos);
  EXPECT_EQ(ws.ui.messages[0].title, kFormCaption);
  // A normal load writes the log and creates kovftp.ini, so their absence shows that the lock is
  // tried before either is touched.
  EXPECT_EQ(ws.LogText(), "");
  EXPECT_FALSE(ws.box.Exists("program/kovftp.ini"));
}

TEST_F(FormTest, AnInterruptedPassIsTakenBackBeforeTheWindowTakesInput) {
  // A run killed with one file replaced and its account still in kovftp.ini.
  ws.box.Write("product/QLW20.EXE", "old QLW20.EXE");
  const std::string backup = ws.box.MakeDir("product/UPDATE/SERVICE/20261212/BACKUP") + sep;
  // Gives the old content a second name in the backup folder, so the rename further down can
  // replace the product file without losing it.
  fs::LinkFile(ws.product + "QLW20.EXE", backup + "QLW20.EXE");
  const std::string journalFile = ws.program + sep + "QLSTEP1.JNL";
  InstallJournal journal(journalFile);
  journal.Begin();
  // Recorded before the rename, as the attributes and the stamp must describe the old file. The
  // entry names the product file, its backup and the temporary name the new content arrives under.
  journal.Record({JournalChange::Kind::kFile, ws.product + "QLW20.EXE", backup + "QLW20.EXE",
                  ws.product + "QLW20.EXE.qlstep1-new", fs::GetAttributes(ws.product + "QLW20.EXE"),
                  fs::StampOf(ws.product + "QLW20.EXE")});
  ws.box.Write("product/QLW20.EXE.qlstep1-new", "new QLW20.EXE");
  fs::RenameFile(ws.product + "QLW20.EXE.qlstep1-new", ws.product + "QLW20.EXE");
  // A file the product did not have before: no backup and no stamp. The run is stopped between
  // writing the temporary file and renaming it, so taking it back means deleting that file and
  // leaving no KOVMAIL32.EXE.
  journal.Record({JournalChange::Kind::kFile, ws.product + "KOVMAIL32.EXE", "",
                  ws.product + "KOVMAIL32.EXE.qlstep1-new", 0, std::nullopt});
  ws.box.Write("product/KOVMAIL32.EXE.qlstep1-new", "new KOVMAIL32.EXE");
  ws.WriteProgramFile("kovftp.ini", "[QL_Update_Service_Step1]\r\nFTPPassword=left\r\n");
  ws.box.Write("temp/QLSTEP1.LOG", "the interrupted run's own line\r\n");

  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  form.OnLoad();
  EXPECT_FALSE(ws.ui.ended);
  EXPECT_EQ(ws.box.Read("product/QLW20.EXE"), "old QLW20.EXE");
  EXPECT_FALSE(ws.box.Exists("product/KOVMAIL32.EXE.qlstep1-new"));
  EXPECT_FALSE(ws.box.Exists("product/KOVMAIL32.EXE"));
  EXPECT_FALSE(ws.box.Exists("program/QLSTEP1.JNL"));
  // Looks for the old value and not for the key, because this load succeeds and puts its own
  // account into the same file.
  EXPECT_EQ(KovftpIni().find("left"), std::string::npos);
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_NE(ws.ui.messages[0].text.find("taken back"), std::string::npos);
  const auto lines = ws.LogLines();
  ASSERT_FALSE(lines.empty());
  // The old line is still first, so the load continued the interrupted run's log instead of
  // starting a new one.
  EXPECT_EQ(lines[0], "the interrupted run's own line");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "- restore successful for " + ws.product + "QLW20.EXE"),
      lines.end());
}

TEST_F(FormTest, CancelRemovesTheAccountAndEndsTheProcess) {
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  form.OnLoad();
  // Puts a value in place just before Cancel, so the check below has something to see removed
  // whatever the load left there.
  WriteIniString(ws.program + sep + "kovftp.ini", "QL_Update_Service_Step1", "FTPPassword", "x");
  EXPECT_THROW(form.OnCancelClick(), ProcessEnded);
  EXPECT_TRUE(ws.ui.unloaded);
  EXPECT_EQ(KovftpIni().find("FTPPassword"), std::string::npos);
  EXPECT_EQ(ws.LogLines().back(), "Remove FTP settings from KOVFTP.INI");
}

TEST_F(FormTest, TheClientIdBoxTakesCapitalsAndSelectsAllOnFocus) {
  FrmStep1 form(ws.ui, ws.clock, *ws.inet, ws.App());
  struct Case {
    int in;
    int out;
  };
  // Only the letters a to z change. Digits, punctuation, the blank and the control codes 8 and 13
  // must come back as they went in, or editing keys would stop working.
  for (Case c : {Case{'a', 'A'}, Case{'z', 'Z'}, Case{'B', 'B'}, Case{'1', '1'}, Case{'-', '-'},
                 Case{8, 8}, Case{13, 13}, Case{' ', ' '}}) {
    EXPECT_EQ(form.OnClientIdKey(c.in), c.out) << c.in;
  }
  form.OnClientIdFocus();
  // With an empty box there is nothing to select and the start reads -1. With "AB-1" in it the
  // selection runs from 0 over 4 characters.
  EXPECT_EQ(ws.ui.selStart, -1);
  ws.ui.texts[Control::kTxtClientID] = "AB-1";
  form.OnClientIdFocus();
  EXPECT_EQ(ws.ui.selStart, 0);
  EXPECT_EQ(ws.ui.selLength, 4);
}

// The action button against a server whose replies the test sets.
class SubmitTest : public FormTest {
 protected:
  // The window object already exists when this body runs but has not loaded. The address must
  // therefore be written before OnLoad, and the server's URL is known by then because the server
  // is a member too.
  SubmitTest() {
    ws.WriteProgramSettings("[Service]\r\nFtpPassword=pw\r\nUpdateServerUrl=" + http.Url() +
                            "\r\n");
    http.Reply("<NAME>Acme</NAME><COUNTER>5</COUNTER>");
    form.OnLoad();
    ws.ui.texts[Control::kTxtClientID] = "AB-1";
  }

  std::string Caption() { return ws.ui.texts[Control::kCmdSubmit]; }
  std::string Status() { return ws.ui.texts[Control::kTxtStatus]; }

  // Declared before the window, so the server is up first and goes away last.
  testing::CannedHttpServer http;
  FrmStep1 form{ws.ui, ws.clock, *ws.inet, ws.App()};
};

// Start pressed where the update service is there: the FTP program beside the wizard and
// the FTP server with the update's files, so that the checks before the run find nothing.
class StartTest : public SubmitTest {
 protected:
  // Runs after the base fixture has loaded the window, which created kovftp.ini. The entries at
  // the end therefore change an existing file to point at the test's FTP server, whose port is
  // known only once it has started. The server's password is the "pw" from the settings, so the
  // login can succeed.
  StartTest() {
    for (const char* name : kDownloadList) {
      ws.box.Write("ftp/VAZ22/STEP1/" + std::string(name), std::string("new ") + name);
    }
    std::filesystem::copy_file(KOVFTP_PATH, ws.program + sep + "kovftp" + testing::kExeSuffix);
    server = std::make_unique<testing::FtpServerProcess>(ws.box.Path("ftp"), "updateservice", "pw",
                                                         ws.box.Path("ftp.log"));
    const std::string ini = ws.program + sep + "kovftp.ini";
    WriteIniString(ini, kFtpSection, "FTPServer", "127.0.0.1");
    WriteIniString(ini, kFtpSection, "FTPPortNo", std::to_string(server->port()));
  }

  std::unique_ptr<testing::FtpServerProcess> server;
};

TEST_F(SubmitTest, SubmitOkStartStates) {
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "&Ok");
  EXPECT_EQ(Status(), "Click 'Ok' if the above information is correct, otherwise 'Cancel'");
  EXPECT_EQ(ws.ui.repaintedStatus.back(), Status());
  EXPECT_EQ(ws.ui.texts[Control::kLblCustomer], "Acme");
  // The second press only confirms what the first one fetched, so the server still counts a single
  // request below.
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "&Start");
  EXPECT_EQ(Status(), "");
  // Asks with count because the index operator would add an entry that reads false, as if the
  // button had been disabled.
  EXPECT_EQ(ws.ui.enabled.count(Control::kCmdSubmit), 0u);  // never disabled
  EXPECT_EQ(http.Targets().size(), 1u);
  EXPECT_TRUE(ws.ui.messages.empty());
}

TEST_F(SubmitTest, CaptionsCompareWithoutRegardToCaseAndUnknownOnesDoNothing) {
  ws.ui.texts[Control::kCmdSubmit] = "&sUbMiT";
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "&Ok");
  ws.ui.texts[Control::kCmdSubmit] = "Next";
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "Next");
  // Of the two presses only the first made a request; the unknown caption "Next" started no
  // lookup.
  EXPECT_EQ(http.Targets().size(), 1u);
}

TEST_F(SubmitTest, ALookupToTryAgainPutsTheFocusBackInTheClientIdBox) {
  http.Reply("<STATUS>INVALID</STATUS>");
  // Puts the focus where a click on the button would leave it, so that the move back to the box
  // can be seen.
  ws.ui.focus = Control::kCmdSubmit;
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "&Submit");
  EXPECT_EQ(ws.ui.focus, Control::kTxtClientID);
  EXPECT_EQ(form.InvalidIdCount(), 1);
}

TEST_F(SubmitTest, AClosedServiceEndsTheProgram) {
  http.Reply("<AVAILABLE>FALSE</AVAILABLE>");
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  EXPECT_TRUE(ws.ui.unloaded);
  EXPECT_EQ(ws.ui.messages.back().title, "Service Not Available");
}

TEST_F(SubmitTest, AClientNumberAlreadyRecordedStopsBeforeAnyRequest) {
  // The file name and section are in lower case and the value is padded, unlike in the
  // blank-number test below. The number must still be found, and it appears in the message trimmed
  // to "XY-9".
  ws.box.Write("product/qlglobal.ini", "[config]\r\nCN=  XY-9 \r\n");
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  EXPECT_TRUE(http.Targets().empty());
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Quillon Update Services - Initial Setup Step");
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kExclamation);
  EXPECT_EQ(ws.ui.messages[0].text,
            "The initial setup for the Quillon update service has already been completed on "
            "this workstation for client id XY-9.\r\n\r\nPlease launch Quillon as an "
            "administrator and run\r\n'File', 'Administrator', followed by 'Tools', 'Quillon "
            "Update Service'.");
  EXPECT_EQ(ws.LogLines().back(), "Remove FTP settings from KOVFTP.INI");
}

TEST_F(StartTest, TheConfirmedIdIsTheOneRecordedWhateverTheBoxHoldsLater) {
  form.OnSubmitClick();
  EXPECT_TRUE(ws.ui.readOnly[Control::kTxtClientID]);
  ws.ui.texts[Control::kTxtClientID] = "";  // as a window that let it be changed would
  form.OnSubmitClick();
  // The presses are lookup, confirmation and start. The third ends the process although the run
  // has all it needs, because the program closes once the run is over.
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  const auto lines = ws.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Using client number AB-1"), lines.end());
}

TEST_F(SubmitTest, TheFifthInvalidIdTakesTheAccountOutOfTheFtpSettings) {
  WriteIniString(ws.program + sep + "kovftp.ini", "QL_Update_Service_Step1", "FTPPassword",
                 "left-by-a-run");
  http.Reply("<STATUS>INVALID</STATUS>");
  // Four invalid answers leave the window open; the fifth one ends the program.
  for (int i = 1; i < 5; ++i) form.OnSubmitClick();
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  // This exit does not go through the window's unload, so the account has to be removed on this
  // path as well. A change that relied on unload alone would leave the password in the file.
  EXPECT_FALSE(ws.ui.unloaded);
  EXPECT_EQ(KovftpIni().find("left-by-a-run"), std::string::npos);
}

TEST_F(SubmitTest, ABlankClientNumberCountsAsNotRecorded) {
  // The value is nothing but blanks and trims to empty, so the lookup goes ahead as if no number
  // were there.
  ws.box.Write("product/QLGLOBAL.INI", "[Config]\r\nCN=   \r\n");
  form.OnSubmitClick();
  EXPECT_EQ(Caption(), "&Ok");
}

// Where a folder that other users could change does not stop the setup (Windows), the
// person reads of it below the status line for the whole run, the log says why, and the run
// goes on.
TEST_F(StartTest, AProductFolderOthersCouldChangeIsAWarningWhereItDoesNotBlock) {
  if (!fs::OthersCanChangeWarns()) GTEST_SKIP() << "such a folder is not a warning here";
  ASSERT_EQ(fs::OthersCanChange(ws.product), "") << "the test needs a folder of its own";
  // Done after the load, so the warning has to come from the presses that follow. The checks on
  // either side prove that the folder was closed to others before and is open to them now.
  testing::LetEveryoneChange(ws.product);
  ASSERT_NE(fs::OthersCanChange(ws.product), "");
  form.OnSubmitClick();
  form.OnSubmitClick();
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  EXPECT_EQ(ws.ui.outcome, Outcome::kSetUp);
  EXPECT_EQ(ws.ui.texts[Control::kLblMessage],
            "Warning: other users can change the folders this setup works in - see QLSTEP1.LOG "
            "for details");
  const auto lines = ws.LogLines();
  const std::string head =
      "Warning: The product folder " + ws.product + " can be changed by other users: ";
  // Matches just the start of the line, since the reason after the colon depends on the system.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.rfind(head, 0) == 0; }),
            lines.end());
}

TEST_F(StartTest, AFailedRunIsReportedAndTheLogOpened) {
  // A folder where a download goes: the checks pass, the run fails.
  ws.box.MakeDir("product/UPDATE/SERVICE/20261212/QLW20.EXE/in-the-way");
  form.OnSubmitClick();
  form.OnSubmitClick();
  EXPECT_THROW(form.OnSubmitClick(), ProcessEnded);
  EXPECT_EQ(ws.ui.enabled[Control::kCmdSubmit], false);
  EXPECT_EQ(ws.ui.texts[Control::kLblMessage], "");
  EXPECT_EQ(Status(), "Problems occurred during step 1 - see QLSTEP1.LOG for details");
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "ERRORS discovered during update");
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kError);
  // The product's words, with the reason the download could not take its name.
  const std::string& text = ws.ui.messages[0].text;
  const std::string head = "Problems were encountered during the update.\r\nCause: ";
  const std::string tail =
      "\r\n\r\nPlease click 'Ok' for further details and contact kov Systems Technical "
      "Support.\r\n\r\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Cuts the cause out from between the fixed words. It reads "QLW20.EXE was not downloaded: "
  // followed by the reason, and that same reason must stand word for word at the end of the log
  // line checked below.
  const std::string cause = text.substr(head.size(), text.find(tail) - head.size());
  const std::string downloaded = "QLW20.EXE was not downloaded: ";
  ASSERT_EQ(cause.rfind(downloaded, 0), 0u) << cause;
  const std::string why = cause.substr(downloaded.size());
  EXPECT_NE(why.find("QLW20.EXE"), std::string::npos) << why;
  auto lines = ws.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "- file transfer UNSUCCESSFUL for " + ws.product + "UPDATE" + sep +
                          "SERVICE" + sep + "20261212" + sep + "QLW20.EXE: " + why),
            lines.end());
  EXPECT_EQ(ViewerArgs(), ws.temp + sep + "QLSTEP1.LOG\n");
  // A good load logs no such line, so both were written after it, during the failed run and its
  // way out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Remove FTP settings from KOVFTP.INI"), 2);
  EXPECT_EQ(KovftpIni().find("FTPPassword"), std::string::npos);
  EXPECT_EQ(http.Targets().size(), 1u);  // nothing posted
}

// Nothing stands in the way but the FTP program, which is not beside the wizard: the person
// hears of it at once, nothing changes, and Start can be pressed again.
TEST_F(SubmitTest, ABlockedStartSaysWhyChangesNothingAndWaitsAtStart) {
  // Taken after the load and before the first press, so the comparison at the end covers the
  // account the load wrote: a blocked start must leave the file exactly as it was.
  const std::string ftpSettings = KovftpIni();
  form.OnSubmitClick();
  form.OnSubmitClick();
  form.OnSubmitClick();  // Start: the process goes on
  EXPECT_EQ(Caption(), "&Start");
  // An entry that was never set would read false here, so the button must have been enabled
  // explicitly for another try.
  EXPECT_TRUE(ws.ui.enabled[Control::kCmdSubmit]);
  EXPECT_EQ(ws.ui.outcome, Outcome::kBlocked);
  EXPECT_EQ(Status(), "The setup cannot start: 1 problem to deal with first");
  ASSERT_EQ(ws.ui.messages.size(), 1u);
  EXPECT_EQ(ws.ui.messages[0].title, "Setup cannot start");
  EXPECT_EQ(ws.ui.messages[0].icon, MsgIcon::kExclamation);
  const std::string program = ws.program + sep + "kovftp";
  EXPECT_EQ(ws.ui.messages[0].text,
            "The setup cannot start. Nothing has been changed.\r\n\r\n- The FTP program " +
                program +
                " could not be started.\r\n  Put kovftp back beside this program (reinstall the "
                "setup); then press Start again.\r\n");
  const auto lines = ws.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "----- The setup cannot start (checked at " +
                                         std::string(kTestTimeText) + "); nothing was changed");
  // The log carries the same problem as the message, but on one line behind "** ", where the
  // message puts the remedy on an indented line of its own.
  EXPECT_EQ(lines.back(), "** The FTP program " + program +
                              " could not be started. Put kovftp back beside this program "
                              "(reinstall the setup); then press Start again.");
  EXPECT_EQ(KovftpIni(), ftpSettings);
  EXPECT_FALSE(ws.box.Exists("product/UPDATE"));
  EXPECT_EQ(http.Targets().size(), 1u);  // nothing posted
}

}  // namespace
}  // namespace ql
