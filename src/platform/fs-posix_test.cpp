// The POSIX file layer: names resolved without regard to case, and read-only as the
// owner's write permission.
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/app_error.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Resolve, FindsEveryComponentWithoutRegardToCase) {
  Sandbox box;
  box.Write("Prog/Files/kovftp.ini", "x");
  EXPECT_EQ(fs::Resolve(box.Path("PROG/files/KOVFTP.INI")), box.Path("Prog/Files/kovftp.ini"));
  EXPECT_EQ(fs::Resolve(box.Path("Prog/Files/kovftp.ini")), box.Path("Prog/Files/kovftp.ini"));
  // A name that matches nothing stays as written, from the first missing level on.
  EXPECT_EQ(fs::Resolve(box.Path("prog/NEW/a.txt")), box.Path("Prog/NEW/a.txt"));
  EXPECT_EQ(fs::Resolve(box.Path("prog/")), box.Path("Prog/"));
  EXPECT_EQ(fs::Resolve("relative/none"), "relative/none");
}

TEST(CopyFile, CarriesPermissions) {
  Sandbox box;
  std::string src = box.Write("src.bin", "x");
  ::chmod(src.c_str(), 0444);
  box.Write("dst.bin", "old");
  fs::CopyFile(src, box.Path("DST.BIN"));
  EXPECT_EQ(ModeOf(box.Path("dst.bin")), 0444u);
}

TEST(Attributes, ReadOnlyMeansTheOwnerMayNotWrite) {
  Sandbox box;
  std::string f = box.Write("f", "x");
  ::chmod(f.c_str(), 0444);
  EXPECT_TRUE(fs::IsReadOnly(f));
  fs::SetNormalAttributes(f);
  EXPECT_FALSE(fs::IsReadOnly(f));
  EXPECT_EQ(ModeOf(f), 0644u);
  fs::MakeOwnerOnly(f);
  EXPECT_EQ(ModeOf(f), 0600u);
}

TEST(ReplaceFileAtomically, KeepsPermissions) {
  Sandbox box;
  std::string f = box.Write("settings.ini", "old");
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(fs::ReplaceFileAtomically(box.Path("SETTINGS.INI"), "new"));
  EXPECT_EQ(ModeOf(f), 0600u);
}

// The run log's file: what another user may have put under its name (in a shared TEMP) is
// never written through; replacing, the name is taken back; appending, it is refused.
TEST(WritePrivateFile, NeverWritesThroughWhatStandsUnderTheName) {
  Sandbox box;
  const std::string outside = box.Write("outside/shadow", "root's own\n");
  ::chmod(outside.c_str(), 0640);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;  // puts it under the log's name
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a symbolic link to another file",
       [&](const std::string& log) { ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0); }},
      {"a dangling link",
       [&](const std::string& log) {
         ASSERT_EQ(::symlink(box.Path("outside/new").c_str(), log.c_str()), 0);
       }},
      {"a second name of another file",
       [&](const std::string& log) { ASSERT_EQ(::link(outside.c_str(), log.c_str()), 0); }},
      {"a pipe", [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"a file of another user's",
       [&](const std::string& log) {
         box.Write(log.substr(box.root().size() + 1), "theirs\n");
         ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    const std::string log = box.Path("temp/LOG" + std::to_string(n++));
    box.MakeDir("temp");
    c.plant(log);
    struct stat planted {};
    ASSERT_EQ(::lstat(log.c_str(), &planted), 0) << "the case is not in place";
    EXPECT_THROW(fs::WritePrivateFile(log, "appended\n", false), AppError);
    fs::WritePrivateFile(log, "first\n", true);
    fs::WritePrivateFile(log, "second\n", false);
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(*fs::ReadWholeFile(log), "first\nsecond\n");
    EXPECT_EQ(*fs::ReadWholeFile(outside), "root's own\n");
    EXPECT_EQ(ModeOf(outside), 0640u);
    EXPECT_FALSE(box.Exists("outside/new"));
  }
  // A folder under the name is no file to write, and is not removed.
  const std::string folder = box.MakeDir("temp/LOGDIR");
  EXPECT_THROW(fs::WritePrivateFile(folder, "x\n", true), AppError);
  EXPECT_TRUE(fs::IsDirectory(folder));
}

TEST(WritePrivateFile, IsItsOwnersOnlyWhateverTheUmaskAndWhatCameBefore) {
  Sandbox box;
  const mode_t old = ::umask(0);
  const std::string log = box.Path("QLSTEP1.LOG");
  fs::WritePrivateFile(log, "a\n", true);
  ::umask(old);
  EXPECT_EQ(ModeOf(log), 0600u);
  // A log an earlier version left readable to everyone.
  ::chmod(log.c_str(), 0644);
  fs::WritePrivateFile(log, "b\n", true);
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(*fs::ReadWholeFile(log), "b\n");
}

TEST(DirNameBaseName, SplitAPath) {
  EXPECT_EQ(fs::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(fs::DirName("/a"), "/");
  EXPECT_EQ(fs::DirName("a"), ".");
  EXPECT_EQ(fs::BaseName("/a/b/qlstep1"), "qlstep1");
  EXPECT_EQ(fs::BaseName("/a/b/"), "b");
}

}  // namespace
}  // namespace ql
