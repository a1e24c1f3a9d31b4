/*
 * Checks the helpers of run/vbshare.h, and SplitLines beside them. Tests that touch files work in
 * a Sandbox, and those that depend on TEMP set it through ScopedEnv. Several cases pin down what a
 * helper leaves behind, such as the rest of a consumed path or the log's started state, because
 * callers go on from there.
 */
#include "run/vbshare.h"

#include <gtest/gtest.h>

#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "testing/sandbox.h"
#include "testing/scripted_window.h"

namespace ql {
namespace {

using testing::Native;
using testing::Sandbox;
using testing::ScopedEnv;

TEST(GetTempDir, TempThenTheProgramFolder) {
  struct Case {
    const char* temp;
    const char* expected;
  };
  const Case cases[] = {
      {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"},
      {"", "/opt/prog/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    ScopedEnv temp("TEMP", Native(c.temp));
    // TMPDIR is emptied too: on POSIX it stands in for an empty TEMP, so a value from the
    // environment would replace "/opt/prog/" in the third case.
    ScopedEnv tmpdir("TMPDIR", "");
    EXPECT_EQ(GetTempDir(Native("/opt/prog")), Native(c.expected));
  }
}

TEST(WriteLog, FirstLineReplacesAnOldLogLaterLinesAppend) {
  Sandbox box;
  ScopedEnv temp("TEMP", box.root());
  box.Write("QLSTEP1.LOG", "left over from yesterday\r\n");
  RunLog log("/unused");
  // An empty log name touches nothing.
  log.WriteLog("x", "");
  // WriteLog returns on an empty name before it writes or sets its started flag, so the old log
  // survives and the next named line still replaces it.
  EXPECT_EQ(box.Read("QLSTEP1.LOG"), "left over from yesterday\r\n");
  EXPECT_FALSE(log.started());
  log.WriteLog("first", "QLSTEP1.LOG");
  log.WriteLog("", "QLSTEP1.LOG");
  log.WriteLog(" second  ", "QLSTEP1.LOG");
  // An empty message is an empty line.
  EXPECT_EQ(box.Read("QLSTEP1.LOG"), "first\r\n\r\n second  \r\n");
}

TEST(WriteLog, AnUnwritableLogRaisesAndTheNextLineStartsAgain) {
  Sandbox box;
  ScopedEnv temp("TEMP", box.Path("missing"));
  RunLog log("/unused");
  EXPECT_THROW(log.WriteLog("line", "QLSTEP1.LOG"), AppError);
  // The flag is set only after a successful write. The throw therefore leaves it false, and
  // "fresh" replaces "old" instead of following it.
  EXPECT_FALSE(log.started());
  box.MakeDir("missing");
  box.Write("missing/QLSTEP1.LOG", "old");
  log.WriteLog("fresh", "QLSTEP1.LOG");
  EXPECT_EQ(box.Read("missing/QLSTEP1.LOG"), "fresh\r\n");
}

TEST(NextToken, TakesTheTextBeforeTheSeparator) {
  struct Case {
    const char* text;
    const char* sep;
    const char* token;
    const char* rest;
  };
  // A leading separator gives an empty token. "abc" and "x;" both leave an empty rest, so the rest
  // alone does not tell whether a separator was found. "aXbxc" shows that letter case counts.
  const Case cases[] = {
      {"a;b;c", ";", "a", "b;c"}, {"abc", ";", "abc", ""}, {";x", ";", "", "x"},
      {"x;", ";", "x", ""},       {"", ";", "", ""},       {"aXbxc", "x", "aXb", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(NextToken(text, c.sep), c.token);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(IsUNCPath, TwoSeparatorsAtTheStart) {
  EXPECT_TRUE(IsUNCPath(Native("//server/share")));
  EXPECT_FALSE(IsUNCPath(Native("/a//b")));
  EXPECT_FALSE(IsUNCPath(Native("/a/b/")));
  EXPECT_FALSE(IsUNCPath(""));
}

TEST(MakeDirPath, CreatesOnlyTheMissingLevels) {
  Sandbox box;
  box.MakeDir("A");
  std::string path = box.Path("A/B/C");
  EXPECT_TRUE(MakeDirPath(path));
  // MakeDirPath consumes its argument, which is why the variable is filled again before the second
  // call.
  EXPECT_EQ(path, "");
  EXPECT_TRUE(box.Exists("A/B/C"));
  // Existing levels, a trailing separator and another letter case are all fine.
  path = box.Path("a/b/c/");
  EXPECT_TRUE(MakeDirPath(path));
  // A single "A" shows that "a" was matched to the existing folder and no second one was made
  // beside it.
  EXPECT_EQ(box.List(), std::vector<std::string>{"A"});
  EXPECT_EQ(box.List("A/B"), std::vector<std::string>{"C"});
}

TEST(MakeDirPath, ADoubledSeparatorInsideALocalPathStaysLocal) {
  Sandbox box;
  const std::string sep(1, fs::kPathSep);
  // The empty token between the doubled separators only lengthens the built path; that level
  // already exists, so the walk goes on to "y".
  std::string path = box.Path("x") + sep + sep + Native("y/z");
  EXPECT_TRUE(MakeDirPath(path));
  EXPECT_TRUE(box.Exists("x/y/z"));
  // Nothing was made below the file system's root in the sandbox's name.
  EXPECT_FALSE(fs::PathExists(sep + fs::BaseName(box.root())));
}

TEST(MakeDirPath, StopsAtALevelThatCannotBeCreated) {
  Sandbox box;
  box.Write("A/file", "x");
  // A level under a plain file cannot be created, whoever runs the test.
  std::string path = box.Path("A/file/B/C");
  EXPECT_FALSE(MakeDirPath(path));
  // "A/file" passes as an existing level although it is a plain file. "B" is taken off the path
  // before its creation fails, so only "C" is left.
  EXPECT_EQ(path, "C");
}

TEST(FileExists, TrueForAnyFileWhoseLengthCanBeRead) {
  Sandbox box;
  box.Write("empty", "");
  EXPECT_TRUE(FileExists(box.Path("empty")));
  EXPECT_TRUE(FileExists(box.Path("EMPTY")));
  EXPECT_FALSE(FileExists(box.Path("missing")));
  EXPECT_FALSE(FileExists(""));
  EXPECT_EQ(FileLen(box.Path("empty")), 0);
  EXPECT_THROW((void)FileLen(box.Path("missing")), AppError);
}

TEST(GeneralDate, DateAndTimeOrTheDateAloneAtMidnight) {
  std::tm t = testing::TestTime();
  EXPECT_EQ(GeneralDate(t), testing::kTestTimeText);
  EXPECT_EQ(DateDigits(t), "20261212");
  // Hour, minute and second must all be zero for the date alone; one second later the time is
  // back.
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  EXPECT_EQ(GeneralDate(t), "12/12/26");
  t.tm_sec = 1;
  EXPECT_EQ(GeneralDate(t), "12/12/26 00:00:01");
}

TEST(ReportError, ShowsNumberAndDescriptionWithTheArrowBack) {
  testing::ScriptedWindow ui;
  ui.SetBusy(true);
  try {
    throw AppError(53, "File not found");
  } catch (const std::exception&) {
    // The call has to stay inside the handler, because ReportError takes the number and
    // description from the exception being handled.
    ReportError(ui);
  }
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].text, " (53) Error: File not found");
  EXPECT_EQ(ui.messages[0].icon, MsgIcon::kNone);
  EXPECT_EQ(ui.messages[0].buttons, MsgButtons::kOk);
  EXPECT_EQ(ui.messages[0].title, "Quillon Update Service");
  // ReportError clears the busy state before it opens the modal box; the other order would leave
  // the hourglass showing while the box waits.
  EXPECT_FALSE(ui.messages[0].busyWhenShown);
}

TEST(SplitLines, EveryLineEnding) {
  // CR LF is one break, not two. A break at the very end adds no empty line, and an empty text has
  // no lines at all.
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace ql
