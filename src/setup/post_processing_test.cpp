/*
 * Checks placeholder expansion as plain text and then the command runner with real child
 * processes. The fixture copies a small child program under the names a test needs and points an
 * environment variable at a record file, to which each child appends its own path. A test compares
 * that record with the commands it expected to run, and the log with the expected steps.
 */
#include "setup/post_processing.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/test_child.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::kExeSuffix;
using testing::kTestTimeText;
using testing::Native;
using testing::Workstation;

// Besides the known names, the table covers two placeholders side by side, an unknown one before a
// known one, a lone percent sign and empty text.
TEST(ExpandPlaceholders, EveryPlaceholderInAnyCase) {
  Workstation ws;
  const std::string sep(1, fs::kPathSep);
  // The Windows, system, temp and program folders come without a trailing separator and get one
  // here, whereas ws.product already ends in one.
  const std::string win = ws.windir + sep;
  const std::string sys = ws.sysdir + sep;
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"%WINDIR%NOTEPAD.EXE", win + "NOTEPAD.EXE"},
      {"%windir%NOTEPAD.EXE", win + "NOTEPAD.EXE"},
      {"%SysDir%x", sys + "x"},
      {"%TEMPDIR%t", ws.temp + sep + "t"},
      {"%APPPATH%a", ws.program + sep + "a"},
      {"%QUILLONAPPPATH%q", ws.product + "q"},
      {"%QLINS%SETUP.EXE", ws.product + Native("install/SETUP.EXE")},
      {"%QLWS%w", ws.product + Native("install/workstation22/w")},
      {"%QLINS%%WINDIR%", ws.product + "install" + sep + win},
      {"%NOPE%x", "%NOPE%x"},
      {"%NOPE%%WINDIR%x", "%NOPE%" + win + "x"},
      {"a%b", "a%b"},
      {"100%", "100%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandPlaceholders(c.in, ws.program), c.out);
  }
}

// TEMP itself contains the text %TEMPDIR%. Searching the replacement again would expand it without
// end; the scan goes on behind it and leaves it as written.
TEST(ExpandPlaceholders, AFolderHoldingAPlaceholderIsNotExpandedAgain) {
  Workstation ws;
  testing::ScopedEnv temp("TEMP", Native("/t/%TEMPDIR%"));
  EXPECT_EQ(ExpandPlaceholders("%TEMPDIR%x", ws.program), Native("/t/%TEMPDIR%/x"));
}

// Supplies runnable programs and the record they write, so that tests can tell what ran and in
// which order.
class PostProcessingTest : public ::testing::Test {
 protected:
  PostProcessingTest() {
    run = ws.NewRun();
    ini = ws.program + fs::kPathSep + "KOVSTEP1.INI";
  }

  // A program that appends its path to the record "ran" after a pause that shows the wait:
  // a copy of the child program (see test_child.cpp), in the sandbox or the Windows folder.
  std::string Program(const std::string& relative) {
    return Executable(ws.box.Write(relative, Child()));
  }
  std::string WindowsProgram(const std::string& name) {
    return Executable(ws.WriteWindowsFile(name, Child()));
  }
  static std::string Child() { return fs::ReadFileOrThrow(testing::ChildProgramPath()); }
  static std::string Executable(const std::string& path) {
    namespace stdfs = std::filesystem;
    // A freshly written copy may lack the execute right on POSIX, so it is added after the write.
    stdfs::permissions(path, stdfs::perms::owner_exec, stdfs::perm_options::add);
    return path;
  }
  // The recorded paths, one per line, in the order the children wrote them; empty when no program
  // ran.
  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    std::string text = ws.box.Read("ran");
    for (std::size_t s = 0, e; s < text.size(); s = e + 1) {
      e = text.find('\n', s);
      out.push_back(text.substr(s, e - s));
    }
    return out;
  }

  Workstation ws;
  // Must follow ws, whose sandbox path it uses, and stays set for the whole test so that the
  // children inherit it.
  testing::ScopedEnv record{"QLTEST_CHILD_RECORD", ws.box.Path("ran")};
  std::unique_ptr<RunContext> run;
  std::string ini;
};

TEST_F(PostProcessingTest, AMissingFileIsBypassed) {
  EXPECT_FALSE(Run_PostProcessing(*run, ini, "QLSTEP1.LOG"));
  EXPECT_EQ(
      ws.LogLines(),
      (std::vector<std::string>{
          " ",
          std::string("----- Start Post Processing routine at ") + kTestTimeText + " for " + ini,
          "** Bypass PostExecute - Required input file: " + ini + " not found."}));
}

// The entries stand in the file as 2, 1, 4. They run by number, not by position, and the missing 3
// stops the list before the fourth, although its program exists. The blank in "second tool" shows
// that such a path is still run as one program.
TEST_F(PostProcessingTest, RunsTheNumberedCommandsInOrderUpToTheFirstGap) {
  const std::string first = Program("product/install/SETUP.EXE");
  const std::string secondName = std::string("second tool") + kExeSuffix;
  const std::string second = WindowsProgram(secondName);
  const std::string never = Program(std::string("never") + kExeSuffix);
  ws.box.Write("program/KOVSTEP1.INI", "[QLSTEP1]\r\nPostExecute2=%windir%" + secondName +
                                           "\r\n"
                                           "PostExecute1=%QlIns%SETUP.EXE\r\nPostExecute4=" +
                                           never + "\r\n");
  EXPECT_TRUE(Run_PostProcessing(*run, ini, "QLSTEP1.LOG"));
  // Because each child pauses before it records itself, this order also shows that the runner
  // waited for the first before starting the second.
  EXPECT_EQ(Ran(), (std::vector<std::string>{first, second}));
  const std::string t = kTestTimeText;
  EXPECT_EQ(ws.LogLines(),
            (std::vector<std::string>{
                " ", "----- Start Post Processing routine at " + t + " for " + ini,
                "* Original PostExecute %QlIns%SETUP.EXE", "* PostExecute " + first,
                "- Checking for file " + first, "   Found " + first, "* Start running at " + t,
                "* Finished at " + t, "* Original PostExecute %windir%" + secondName,
                "* PostExecute " + second, "- Checking for file " + second, "   Found " + second,
                "* Start running at " + t, "* Finished at " + t, " ",
                "----- Finish post processing routine at " + t + " for " + ini}));
}

// Three ways to miss: an existing tool followed by an argument, a file that is not there, and an
// unknown placeholder left in the path. The section name in small letters is still found.
TEST_F(PostProcessingTest, MissingProgramsAndEntriesWithArgumentsAreCountedNotRun) {
  const std::string tool = WindowsProgram("tool");
  ws.box.Write("program/KOVSTEP1.INI",
               "[qlstep1]\nPostExecute1=%WINDIR%tool -quiet\nPostExecute2=%WINDIR%gone.exe\n"
               "PostExecute3=%UNKNOWN%tool\n");
  // Skipped commands do not make the call fail; the result is true because the list was read to
  // its end.
  EXPECT_TRUE(Run_PostProcessing(*run, ini, "QLSTEP1.LOG"));
  EXPECT_TRUE(Ran().empty());
  auto lines = ws.LogLines();
  ASSERT_GE(lines.size(), 3u);
  // The summary and its closing dashes are logged only when at least one command was skipped.
  EXPECT_EQ(lines[lines.size() - 2], "-- 3 PostExecute file(s) not found and therefore bypassed.");
  EXPECT_EQ(lines.back(), "-----");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "** ERROR ** file not found: " + tool + " -quiet"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "** ERROR ** file not found: %UNKNOWN%tool"),
            lines.end());
}

// Entry 2 without an entry 1 counts as an empty list, which is a success, unlike a missing file.
TEST_F(PostProcessingTest, AnEmptyListReadsToItsEnd) {
  ws.box.Write("program/KOVSTEP1.INI", "[QLSTEP1]\r\nPostExecute2=x\r\n");
  EXPECT_TRUE(Run_PostProcessing(*run, ini, "QLSTEP1.LOG"));
  // A blank line and the start line, then a blank line and the finish line, with nothing for a
  // command in between.
  EXPECT_EQ(ws.LogLines().size(), 4u);
}

}  // namespace
}  // namespace ql
