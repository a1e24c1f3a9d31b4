// The system's folders on Windows: the system names them, whatever the environment says,
// and TEMP is the only temporary folder.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "run/qlglobal.h"
#include "run/vbshare.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::ScopedEnv;

// On success these calls return the length without the terminator, so n is the length of the
// string. On failure they return 0, which is reported, and the test goes on with an empty string.
std::string FromSystem(UINT (*call)(LPSTR, UINT)) {
  char buf[MAX_PATH + 1] = {};
  UINT n = call(buf, sizeof buf);
  EXPECT_GT(n, 0u);
  return std::string(buf, n);
}

// The variables point elsewhere on purpose: a folder taken from the environment would differ from
// what the system calls report.
TEST(SystemFolders, AsTheSystemReportsThemWithASeparator) {
  ScopedEnv windir("WINDIR", "C:\\elsewhere");
  ScopedEnv sysdir("SYSDIR", "C:\\elsewhere\\sys");
  const std::string windows = FromSystem(::GetWindowsDirectoryA);
  const std::string system = FromSystem(::GetSystemDirectoryA);
  EXPECT_EQ(env::WindowsDirectory(), windows);
  EXPECT_EQ(env::SystemDirectory(), system);
  EXPECT_EQ(GetWindowsDir(), windows + "\\");
  EXPECT_EQ(GetSystemDir(), system + "\\");
}

TEST(GetTempDir, OnlyTempCounts) {
  ScopedEnv temp("TEMP", "");
  ScopedEnv tmpdir("TMPDIR", "C:\\x");
  EXPECT_EQ(env::FallbackTempDirectory(), "");
  // With TEMP empty and TMPDIR ignored, the program's folder is what remains.
  EXPECT_EQ(GetTempDir("C:\\prog"), "C:\\prog\\");
  // A second guard for the same variable. It is destroyed before the first one, so the changes are
  // undone in reverse order.
  ScopedEnv tempSet("TEMP", "C:\\t");
  EXPECT_EQ(env::Get("TEMP"), "C:\\t");
  EXPECT_EQ(GetTempDir("C:\\prog"), "C:\\t\\");
}

TEST(RunningProgram, TheTestProgramItself) {
  const std::string path = env::RunningProgramPath();
  // Ties the test to the name of the test program; renaming that target means changing this line.
  EXPECT_EQ(fs::BaseName(path), "qlcore_tests.exe");
  EXPECT_TRUE(fs::PathExists(path));
  EXPECT_EQ(env::TextViewerCommand(), "NOTEPAD.EXE ");
}

TEST(SystemClock, FieldsAgreeWithTheCalendar) {
  std::tm now = SystemClock().Now();
  // mktime works out the weekday and the day of the year anew from the other fields and writes
  // them into its argument, so it gets a copy to compare with.
  std::tm normal = now;
  ASSERT_NE(std::mktime(&normal), -1);
  EXPECT_GE(now.tm_year, 2024 - 1900);
  EXPECT_EQ(now.tm_yday, normal.tm_yday);
  EXPECT_EQ(now.tm_wday, normal.tm_wday);
}

}  // namespace
}  // namespace ql
