// A child that stops itself, as the fault preload makes a program stop at an exact call.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace ql::testing {
namespace {

ChildProcess Shell(const std::string& script) {
  return ChildProcess({"/bin/sh", "-c", script}, {Stream::Null(), Stream::Null(), Stream::Null()});
}

TEST(ChildProcessTest, WaitsUntilTheChildStopsItselfAndLetsItGoOn) {
  ChildProcess child = Shell("kill -STOP $$; exit 4");
  ASSERT_TRUE(child.WaitUntilStopped(std::chrono::seconds(60)));
  child.Continue();
  const ChildResult result = child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exitCode, 4);
}

TEST(ChildProcessTest, AChildThatEndsInsteadOfStoppingIsReportedByWait) {
  ChildProcess child = Shell("exit 3");
  EXPECT_FALSE(child.WaitUntilStopped(std::chrono::seconds(60)));
  // Reaped already: nothing of its old process id is touched again.
  child.Kill();
  EXPECT_THROW(child.Continue(), std::runtime_error);
  const ChildResult result = child.Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.timedOut);
}

}  // namespace
}  // namespace ql::testing
