/*
 * Runs a real child program through the process functions, and through ShellAndWait, to check
 * waiting, exit codes, argument splitting, captured output and start failures. What a child did is
 * read back from files it leaves in a Sandbox, or from its captured output. The waiting calls
 * report a failed start as nullopt, while the detached start throws AppError.
 */
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/app_error.h"
#include "setup/shell_and_wait.h"
#include "testing/sandbox.h"
#include "testing/test_child.h"

namespace ql {
namespace {

using testing::ChildProgramPath;
using testing::kExeSuffix;
using testing::Sandbox;
using testing::ScopedEnv;

// Polls up to 400 times, 25 ms apart, so a file that never appears fails the test after about 10
// seconds instead of hanging it.
bool WaitFor(const Sandbox& box, const std::string& name) {
  for (int i = 0; i < 400 && !box.Exists(name); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return box.Exists(name);
}

// A copy of the child program under another name in the sandbox.
std::string CopyOfChild(const Sandbox& box, const std::string& relative) {
  std::string path = box.Path(relative + kExeSuffix);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(ChildProgramPath(), path);
  return path;
}

TEST(RunAndWait, ReturnsOnlyAfterTheChildHasEnded) {
  Sandbox box;
  auto code = process::RunAndWait(ChildProgramPath() + " --sleep 500 --exit 3 --write " +
                                  box.Path("out") + " \"a b\" c");
  EXPECT_EQ(code, 3);
  // The quoted pair arrives as one argument, so the line holds two words, "a b" and "c", rather
  // than three.
  EXPECT_EQ(box.Read("out"), "a b|c\n");
}

TEST(RunAndWait, AProgramPathWithBlanksRunsWhenItNamesTheWholeLine) {
  Sandbox box;
  ScopedEnv record("QLTEST_CHILD_RECORD", box.Path("ran"));
  std::string prog = CopyOfChild(box, "my tools/post step");
  EXPECT_EQ(process::RunAndWait(prog), 0);
  EXPECT_EQ(box.Read("ran"), prog + "\n");
  // Quoted, it can take arguments too.
  std::string quoted = CopyOfChild(box, "my tools/with args");
  EXPECT_EQ(process::RunAndWait("\"" + quoted + "\" --write " + box.Path("arg-ran")), 0);
  EXPECT_TRUE(box.Exists("arg-ran"));
}

TEST(RunAndWait, AProgramThatCannotStartIsNoError) {
  Sandbox box;
  EXPECT_EQ(process::RunAndWait(box.Path("no-such-program") + " x"), std::nullopt);
  EXPECT_EQ(process::RunAndWait(""), std::nullopt);
  // With the wait flag true a failed start is swallowed; the last test shows that false makes it
  // throw.
  EXPECT_NO_THROW(ShellAndWait(box.Path("no-such-program"), kNormalFocus, true));
}

TEST(RunWithInput, TheChildReadsTheInputAndItsOutputComesBack) {
  // More than a pipe holds at once, both ways, so that neither side can wait for the other.
  std::string input(300000, 'x');
  input += "\r\nend";
  auto captured = process::RunWithInput(ChildProgramPath() + " --echo --exit 4 w", input);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->exitCode, 4);
  // All 300005 bytes must return after the "w<" prefix, CR LF unchanged.
  EXPECT_EQ(captured->output, "w<" + input);

  // A child that ends without reading its input ends the wait as well, and this program
  // lives on.
  captured = process::RunWithInput(ChildProgramPath() + " --exit 5", std::string(1 << 20, 'y'));
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->exitCode, 5);
  EXPECT_EQ(captured->output, "");

  Sandbox box;
  EXPECT_EQ(process::RunWithInput(box.Path("no-such-program"), "x"), std::nullopt);
}

TEST(StartDetached, ReturnsWhileTheChildRunsOn) {
  Sandbox box;
  ShellAndWait(
      ChildProgramPath() + " --wait-for " + box.Path("go") + " --write " + box.Path("done"),
      kNormalFocus, false);
  // The child is still held back by the missing "go" file, so this cannot race with its write.
  EXPECT_FALSE(box.Exists("done"));
  box.Write("go", "");
  EXPECT_TRUE(WaitFor(box, "done"));
}

TEST(StartDetached, AProgramThatCannotBeFoundRaises) {
  Sandbox box;
  EXPECT_THROW(process::StartDetached(box.Path("no-such-viewer") + " file"), AppError);
  // A bare name without a slash is looked up on the PATH instead of being resolved as a file.
  EXPECT_THROW(ShellAndWait("qlstep1-no-such-program-on-path x", kNormalFocus, false), AppError);
}

}  // namespace
}  // namespace ql
