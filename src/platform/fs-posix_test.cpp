// The POSIX file layer: names resolved without regard to case, and read-only as the
// owner's write permission.
#include "platform/fs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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

// A copy never reads or writes what a link under either name points to, and takes nothing
// but a plain file (a pipe would hold it forever).
TEST(CopyFile, FollowsNoLinkUnderEitherName) {
  Sandbox box;
  const std::string outside = box.Write("outside", "kept");
  const std::string src = box.Write("src", "new");
  ASSERT_EQ(::symlink(outside.c_str(), box.Path("to-outside").c_str()), 0);
  ASSERT_EQ(::mkfifo(box.Path("pipe").c_str(), 0600), 0);
  EXPECT_THROW(fs::CopyFile(src, box.Path("to-outside")), AppError);
  EXPECT_THROW(fs::CopyFile(box.Path("to-outside"), box.Path("copy")), AppError);
  EXPECT_THROW(fs::CopyFile(box.Path("pipe"), box.Path("copy")), AppError);
  EXPECT_EQ(box.Read("outside"), "kept");
  EXPECT_FALSE(box.Exists("copy"));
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

// The run log's file and a download's .part: what another user may have put under the name
// (in a shared TEMP) is never written through. A link or another user's file is taken back
// when the file starts anew and refused when it would be added to; a folder, a device or a
// pipe is never written, nor removed.
TEST(WritePrivateFile, NeverWritesThroughWhatStandsUnderTheName) {
  Sandbox box;
  const std::string outside = box.Write("outside/shadow", "root's own\n");
  ::chmod(outside.c_str(), 0640);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;  // puts it under the file's name
    bool takenBack;  // a new file takes the name; otherwise what is there stays
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a symbolic link to another file",
       [&](const std::string& log) { ASSERT_EQ(::symlink(outside.c_str(), log.c_str()), 0); },
       true},
      {"a dangling link",
       [&](const std::string& log) {
         ASSERT_EQ(::symlink(box.Path("outside/new").c_str(), log.c_str()), 0);
       },
       true},
      {"a second name of another file",
       [&](const std::string& log) { ASSERT_EQ(::link(outside.c_str(), log.c_str()), 0); }, true},
      {"a file of another user's",
       [&](const std::string& log) {
         box.Write(log.substr(box.root().size() + 1), "theirs\n");
         ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true, true},
      {"a pipe", [](const std::string& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }, false},
      {"a device (the system's null device)",
       [](const std::string& log) {
         ASSERT_EQ(::mknod(log.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       false, true},
      {"a folder", [&](const std::string& log) { ASSERT_EQ(::mkdir(log.c_str(), 0755), 0); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root gives files away, makes devices
    box.MakeDir("temp");
    for (const bool stream : {false, true}) {
      const std::string log = box.Path("temp/LOG" + std::to_string(n++));
      c.plant(log);
      struct stat planted {};
      ASSERT_EQ(::lstat(log.c_str(), &planted), 0) << "the case is not in place";
      auto write = [&](const std::string& text, bool anew) {
        if (!stream) return fs::WritePrivateFile(log, text, anew);
        std::FILE* file = fs::OpenFileForWriting(log, !anew);
        if (file == nullptr) throw AppError(errno, "not opened");
        std::fputs(text.c_str(), file);
        std::fclose(file);
      };
      EXPECT_THROW(write("appended\n", false), AppError);
      if (c.takenBack) {
        write("first\n", true);
        write("second\n", false);
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        if (!stream) {
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        EXPECT_EQ(*fs::ReadWholeFile(log), "first\nsecond\n");
      } else {
        EXPECT_THROW(write("first\n", true), AppError);
        struct stat st {};
        ASSERT_EQ(::lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, planted.st_mode & S_IFMT) << "it was removed";
        EXPECT_EQ(st.st_rdev, planted.st_rdev);
      }
      EXPECT_EQ(*fs::ReadWholeFile(outside), "root's own\n");
      EXPECT_EQ(ModeOf(outside), 0640u);
      EXPECT_FALSE(box.Exists("outside/new"));
    }
  }
}

// The lock is never taken on what a link under its name points to.
TEST(FileLock, ALinkUnderTheNameIsRefused) {
  Sandbox box;
  const std::string outside = box.Write("outside/file", "x");
  const std::string lock = box.Path("QLSTEP1.LCK");
  ASSERT_EQ(::symlink(outside.c_str(), lock.c_str()), 0);
  EXPECT_THROW((void)fs::FileLock::TryLock(lock), AppError);
  EXPECT_EQ(box.Read("outside/file"), "x");
  const std::string fifo = box.Path("FIFO.LCK");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW((void)fs::FileLock::TryLock(fifo), AppError);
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
