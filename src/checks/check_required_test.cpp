/*
 * Runs the required-file check against small files written for each test and compares the log it
 * leaves, mostly line by line, along with its result. The fixture creates the files, and its Run
 * helper writes a list, starts a new run, verifies the two opening log lines and hands back the
 * rest. Tests then build the expected remainder from literal lines plus the closing lines of a
 * passing or failing check. The exact wording, blank lines and order of the log are therefore part
 * of what is tested.
 */
#include "checks/check_required.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::kTestTimeText;
using testing::Workstation;

// The constructor prepares the files but no list, so a test either goes through Run or writes the
// list itself; one test relies on the list being absent.
class CheckRequiredTest : public ::testing::Test {
 protected:
  CheckRequiredTest() {
    // The lengths of these contents matter: the lists below expect 5 bytes here, 7 for
    // msvbvm60.dll, 2 for kovftp and none for QLW20.EXE.
    ws.WriteWindowsFile("ctl3d32.dll", "12345");
    ws.WriteSystemFile("msvbvm60.dll", "1234567");
    ws.box.Write("product/QLW20.EXE", "");
    ws.box.Write("product/install/workstation22/setup.exe", "abc");
    ws.WriteProgramFile("kovftp", "#!");
    list_ = ws.program + sep + "QLSTEP1.CFG";
    // Serves the tests that call Check_Required directly; Run replaces it with a new one.
    run = ws.NewRun();
  }

  // Runs the check on a list with these bytes; returns the log lines after the start lines.
  std::vector<std::string> Run(const std::string& list, bool expectedResult) {
    ws.WriteProgramFile("QLSTEP1.CFG", list);
    run = ws.NewRun();  // a new run: its first line starts a fresh log
    EXPECT_EQ(Check_Required(*run, list_, "QLSTEP1.LOG"), expectedResult);
    std::vector<std::string> lines = ws.LogLines();
    // An EXPECT is used because the ASSERT macros need a function returning void.
    EXPECT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1],
              std::string("----- Start file check routine at ") + kTestTimeText + " for " + list_);
    return std::vector<std::string>(lines.begin() + 2, lines.end());
  }

  // The lines that close a passing check. The same time text appears here and in the start line,
  // so the tests count on a clock that stands still.
  std::vector<std::string> Finish() const {
    return {" ",
            std::string("----- Finish file check routine at ") + kTestTimeText + " for " + list_};
  }
  // The lines that close a check with counted errors. A malformed list or an exception ends the
  // log without them.
  std::vector<std::string> Errors() const {
    return {" ",
            std::string("-- ** ERRORS discovered during file check routine at ") + kTestTimeText +
                " for " + list_,
            " "};
  }
  // Takes its first list by value, so it can append to that copy and return it.
  static std::vector<std::string> Cat(std::vector<std::string> a,
                                      const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  const std::string sep = std::string(1, fs::kPathSep);
  Workstation ws;
  std::unique_ptr<RunContext> run;
  std::string list_;
};

TEST_F(CheckRequiredTest, ListWithoutEntriesPasses) {
  EXPECT_EQ(Run("", true), Finish());
  // None of these lines holds a semicolon, so each is passed over without a log line, not even a
  // blank one.
  EXPECT_EQ(Run("# required files\r\n\r\nno entries here\r\n", true), Finish());
}

// Nothing has written the list yet, so the log stops after its third line, with neither closing
// block.
TEST_F(CheckRequiredTest, MissingListFails) {
  std::string list = ws.program + sep + "QLSTEP1.CFG";
  EXPECT_FALSE(Check_Required(*run, list, "QLSTEP1.LOG"));
  EXPECT_EQ(
      ws.LogLines(),
      (std::vector<std::string>{
          " ", std::string("----- Start file check routine at ") + kTestTimeText + " for " + list,
          "** Required input file: " + list + " not found."}));
}

// The list is stored under a lower-case name and asked for in upper case, which must work on a
// case-sensitive file system too.
TEST_F(CheckRequiredTest, ListInAnotherCaseOfItsNameIsFound) {
  ws.WriteProgramFile("qlstep1.cfg", "%WINDIR%;ctl3d32.dll;5\r\n");
  EXPECT_TRUE(Check_Required(*run, ws.program + sep + "QLSTEP1.CFG", "QLSTEP1.LOG"));
}

// One list covers the placeholders in mixed case, a literal folder, and sizes that are exact,
// padded with blanks, absent, blank, "0" and "00". The %QLWS% and %QLINS% entries reach the same
// setup.exe by different folders. Lines end in CR LF, a lone LF and, at the end, a lone CR, and
// all three must be split or stripped properly.
TEST_F(CheckRequiredTest, EveryFolderPlaceholderAndSizeRule) {
  const std::string win = ws.windir + sep;
  const std::string sys = ws.sysdir + sep;
  const std::string nested = "workstation22" + sep + "setup.exe";
  auto lines =
      Run("%WINDIR%;ctl3d32.dll;5\r\n"
          "%sysdir%;msvbvm60.dll; 7 \r\n"
          "%QuillonAppPath%;QLW20.EXE\r\n"
          "%QLWS%;setup.exe;0\r\n"
          "%QLINS%;" +
              nested +
              ";   \r\n"
              "%APPPATH%;kovftp;2\n" +
              ws.product + ";QLW20.EXE;00\r",
          true);
  const std::string ins = ws.product + "install" + sep;
  // The expected paths show that no second separator is added after ws.product, which already ends
  // in one. The last entry is verified against 0 bytes instead of bypassed, since its size is
  // written "00".
  EXPECT_EQ(lines, Cat({" ",
                        "- Checking for file " + win + "ctl3d32.dll",
                        "   Found " + win + "ctl3d32.dll",
                        "   Verifying file size of 5 for " + win + "ctl3d32.dll",
                        "   File Size: 5",
                        " ",
                        "- Checking for file " + sys + "msvbvm60.dll",
                        "   Found " + sys + "msvbvm60.dll",
                        "   Verifying file size of 7 for " + sys + "msvbvm60.dll",
                        "   File Size: 7",
                        " ",
                        "- Checking for file " + ws.product + "QLW20.EXE",
                        "   Found " + ws.product + "QLW20.EXE",
                        "   * Bypass file size check for " + ws.product + "QLW20.EXE",
                        " ",
                        "- Checking for file " + ins + nested,
                        "   Found " + ins + nested,
                        "   * Bypass file size check for " + ins + nested,
                        " ",
                        "- Checking for file " + ins + nested,
                        "   Found " + ins + nested,
                        "   * Bypass file size check for " + ins + nested,
                        " ",
                        "- Checking for file " + ws.program + sep + "kovftp",
                        "   Found " + ws.program + sep + "kovftp",
                        "   Verifying file size of 2 for " + ws.program + sep + "kovftp",
                        "   File Size: 2",
                        " ",
                        "- Checking for file " + ws.product + "QLW20.EXE",
                        "   Found " + ws.product + "QLW20.EXE",
                        "   Verifying file size of 0 for " + ws.product + "QLW20.EXE",
                        "   File Size: 0"},
                       Finish()));
}

// The missing file has size 0, so its length is never read and the walk can go on; it still gets a
// bypass line. The 5-byte file is then refused for both 4 and 6, and a single closing block
// follows all the findings.
TEST_F(CheckRequiredTest, FindingsAreCountedAndTheCheckGoesOn) {
  const std::string win = ws.windir + sep;
  auto lines =
      Run("%WINDIR%;gone.dll;0\r\n"
          "%WINDIR%;ctl3d32.dll;4\r\n"
          "%WINDIR%;ctl3d32.dll;6\r\n",
          false);
  EXPECT_EQ(lines,
            Cat({" ", "- Checking for file " + win + "gone.dll",
                 "** ERROR ** file not found: " + win + "gone.dll",
                 "   * Bypass file size check for " + win + "gone.dll", " ",
                 "- Checking for file " + win + "ctl3d32.dll", "   Found " + win + "ctl3d32.dll",
                 "   Verifying file size of 4 for " + win + "ctl3d32.dll",
                 "** ERROR ** File size does not match for " + win + "ctl3d32.dll",
                 "   Looking for 4, but found actual size of 5", " ",
                 "- Checking for file " + win + "ctl3d32.dll", "   Found " + win + "ctl3d32.dll",
                 "   Verifying file size of 6 for " + win + "ctl3d32.dll",
                 "** ERROR ** File size does not match for " + win + "ctl3d32.dll",
                 "   Looking for 6, but found actual size of 5"},
                Errors()));
}

// The leading blank keeps the folder from matching a placeholder, so it is taken as a literal
// path, blank included. That is why the expected messages have two spaces before %WINDIR%.
TEST_F(CheckRequiredTest, APlaceholderWithABlankIsAFolderPath) {
  auto lines = Run(" %WINDIR%;ctl3d32.dll\r\n", false);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "- Checking for file  %WINDIR%" + sep + "ctl3d32.dll");
  EXPECT_EQ(lines[2], "** ERROR ** file not found:  %WINDIR%" + sep + "ctl3d32.dll");
}

TEST_F(CheckRequiredTest, MalformedListStopsAtTheBadLine) {
  const std::string win = ws.windir + sep;
  // An empty folder, a blank folder, an empty file name and a blank file name, in that order.
  for (const char* bad : {";file.dll;0", "  ;file.dll;0", "%WINDIR%;;0", "%WINDIR%;  "}) {
    SCOPED_TRACE(bad);
    auto lines =
        Run(std::string("%WINDIR%;ctl3d32.dll\r\n") + bad + "\r\n%WINDIR%;never.dll\r\n", false);
    // The entry before the bad line is still logged, while never.dll, which follows it, must not
    // appear.
    EXPECT_EQ(lines,
              (std::vector<std::string>{" ", "- Checking for file " + win + "ctl3d32.dll",
                                        "   Found " + win + "ctl3d32.dll",
                                        "   * Bypass file size check for " + win + "ctl3d32.dll",
                                        "** ERROR ** File format is incorrect for " + list_}));
  }
}

TEST_F(CheckRequiredTest, ASizeThatIsNoNumberEndsTheCheckWithTheReason) {
  const std::string win = ws.windir + sep;
  // Trailing letters, a second field left in the size, and a number beyond the 32-bit limit of
  // 2147483647.
  for (const char* size : {"12abc", "5;extra", "99999999999"}) {
    SCOPED_TRACE(size);
    auto lines =
        Run(std::string("%WINDIR%;ctl3d32.dll;") + size + "\r\n%WINDIR%;never.dll\r\n", false);
    // A blank line, the checking line, the found line and the error. There is no verifying line,
    // because the size is converted before that line is written.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "   Found " + win + "ctl3d32.dll");
    // Finding the text at position 0 makes this a prefix test, leaving the error number and
    // description open.
    EXPECT_EQ(lines[3].rfind("** ERROR ** inside Check_Required routine: (", 0), 0u) << lines[3];
  }
}

// Unlike a missing file whose size is 0, this one ends the check, because its length is asked for
// after the verifying line. The entry for never.dll is not reached.
TEST_F(CheckRequiredTest, AMissingFileWithASizeEndsTheCheckAfterItsVerifyingLine) {
  const std::string win = ws.windir + sep;
  auto lines = Run("%WINDIR%;gone.dll;10\r\n%WINDIR%;never.dll\r\n", false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "** ERROR ** file not found: " + win + "gone.dll");
  EXPECT_EQ(lines[3], "   Verifying file size of 10 for " + win + "gone.dll");
  EXPECT_EQ(lines[4].rfind("** ERROR ** inside Check_Required routine: (2) ", 0), 0u) << lines[4];
}

}  // namespace
}  // namespace ql
