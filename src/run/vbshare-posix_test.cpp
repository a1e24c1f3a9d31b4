// The temporary folder on POSIX: TMPDIR stands in when TEMP is not set.
#include "run/vbshare.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::ScopedEnv;

TEST(GetTempDir, TmpdirWhenTempIsEmpty) {
  ScopedEnv temp("TEMP", "");
  ScopedEnv tmpdir("TMPDIR", "/x");
  EXPECT_EQ(GetTempDir("/opt/prog"), "/x/");
  ScopedEnv tempSet("TEMP", "/var/tmp");
  EXPECT_EQ(GetTempDir("/opt/prog"), "/var/tmp/");
}

}  // namespace
}  // namespace ql
