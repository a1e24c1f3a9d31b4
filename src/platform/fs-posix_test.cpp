// The POSIX file layer: names resolved without regard to case, and read-only as the
// owner's write permission.
#include "platform/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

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

TEST(DirNameBaseName, SplitAPath) {
  EXPECT_EQ(fs::DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(fs::DirName("/a"), "/");
  EXPECT_EQ(fs::DirName("a"), ".");
  EXPECT_EQ(fs::BaseName("/a/b/qlstep1"), "qlstep1");
  EXPECT_EQ(fs::BaseName("/a/b/"), "b");
}

}  // namespace
}  // namespace ql
