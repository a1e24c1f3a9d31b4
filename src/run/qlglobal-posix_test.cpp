// The system's folders on POSIX: WINDIR and SYSDIR name them.
#include "run/qlglobal.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::ScopedEnv;

TEST(SystemFolders, EndInASeparator) {
  {
    ScopedEnv windir("WINDIR", "/w");
    ScopedEnv sysdir("SYSDIR", "/w/sys/");
    EXPECT_EQ(GetWindowsDir(), "/w/");
    EXPECT_EQ(GetSystemDir(), "/w/sys/");
  }
  ScopedEnv windir("WINDIR", "  /w  ");
  EXPECT_EQ(GetWindowsDir(), "/w/");
}

}  // namespace
}  // namespace ql
