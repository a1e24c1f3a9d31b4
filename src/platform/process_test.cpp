#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/app_error.h"
#include "setup/shell_and_wait.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

std::string WriteScript(const Sandbox& box, const std::string& name, const std::string& body) {
  std::string path = box.Write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

bool WaitFor(const Sandbox& box, const std::string& name) {
  for (int i = 0; i < 400 && !box.Exists(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return box.Exists(name);
}

TEST(RunAndWait, ReturnsOnlyAfterTheChildHasEnded) {
  Sandbox box;
  std::string prog = WriteScript(box, "slow", "sleep 0.5; echo \"$1|$2\" > \"$3\"; exit 3");
  auto code = process::RunAndWait(prog + " \"a b\" c " + box.Path("out"));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(box.Read("out"), "a b|c\n");
}

TEST(RunAndWait, AProgramPathWithBlanksRunsWhenItNamesTheWholeLine) {
  Sandbox box;
  std::string prog = WriteScript(box, "my tools/post step", "touch \"$(dirname \"$0\")/ran\"");
  EXPECT_EQ(process::RunAndWait(prog), 0);
  EXPECT_TRUE(box.Exists("my tools/ran"));
  // Quoted, it can take arguments too.
  std::string quoted = WriteScript(box, "my tools/with args", "touch \"$1\"");
  EXPECT_EQ(process::RunAndWait("\"" + quoted + "\" " + box.Path("arg-ran")), 0);
  EXPECT_TRUE(box.Exists("arg-ran"));
}

TEST(RunAndWait, AProgramThatCannotStartIsNoError) {
  Sandbox box;
  EXPECT_EQ(process::RunAndWait(box.Path("no-such-program") + " x"), std::nullopt);
  EXPECT_EQ(process::RunAndWait(""), std::nullopt);
  EXPECT_TRUE(ShellAndWait(box.Path("no-such-program"), kNormalFocus, true));
}

TEST(StartDetached, ReturnsWhileTheChildRunsOn) {
  Sandbox box;
  std::string prog = WriteScript(
      box, "viewer", "while [ ! -e \"$1/go\" ]; do sleep 0.05; done; touch \"$1/done\"");
  EXPECT_TRUE(ShellAndWait(prog + " " + box.root(), kNormalFocus, false));
  EXPECT_FALSE(box.Exists("done"));
  box.Write("go", "");
  EXPECT_TRUE(WaitFor(box, "done"));
}

TEST(StartDetached, AProgramThatCannotBeFoundRaises) {
  Sandbox box;
  EXPECT_THROW(process::StartDetached(box.Path("no-such-viewer") + " file"), AppError);
  EXPECT_THROW(ShellAndWait("qlstep1-no-such-program-on-path x", kNormalFocus, false), AppError);
}

}  // namespace
}  // namespace ql
