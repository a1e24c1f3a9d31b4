#include "platform/fs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/app_error.h"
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

TEST(Resolve, WritingAnotherSpellingReachesTheSameFile) {
  Sandbox box;
  box.Write("qlglobal.ini", "old");
  fs::WriteNewFile(box.Path("QLGLOBAL.INI"), "new");
  EXPECT_EQ(box.Read("qlglobal.ini"), "new");
  EXPECT_FALSE(box.Exists("QLGLOBAL.INI"));
  fs::AppendToFile(box.Path("QlGlobal.Ini"), "er");
  EXPECT_EQ(box.Read("qlglobal.ini"), "newer");
}

TEST(Files, LengthOpenabilityAndFolders) {
  Sandbox box;
  box.Write("empty", "");
  box.Write("five", "12345");
  box.MakeDir("dir");
  EXPECT_EQ(fs::FileLength(box.Path("empty")), 0);
  EXPECT_EQ(fs::FileLength(box.Path("FIVE")), 5);
  EXPECT_EQ(fs::FileLength(box.Path("missing")), std::nullopt);
  EXPECT_EQ(fs::FileLength(box.Path("dir")), std::nullopt);
  EXPECT_EQ(fs::FileLength(""), std::nullopt);
  EXPECT_TRUE(fs::CanOpenForReading(box.Path("empty")));
  EXPECT_FALSE(fs::CanOpenForReading(box.Path("dir")));
  EXPECT_FALSE(fs::CanOpenForReading(box.Path("missing")));
  EXPECT_TRUE(fs::PathExists(box.Path("DIR")));
  EXPECT_TRUE(fs::IsDirectory(box.Path("dir")));
  EXPECT_FALSE(fs::IsDirectory(box.Path("five")));
}

TEST(CopyFile, ReplacesTheDestinationAndCarriesPermissions) {
  Sandbox box;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string src = box.Write("src.bin", big);
  ::chmod(src.c_str(), 0444);
  box.Write("dst.bin", "old and longer than nothing");
  fs::CopyFile(src, box.Path("DST.BIN"));
  EXPECT_EQ(box.Read("dst.bin"), big);
  EXPECT_EQ(ModeOf(box.Path("dst.bin")), 0444u);
  EXPECT_THROW(fs::CopyFile(box.Path("missing"), box.Path("x")), AppError);
  EXPECT_FALSE(box.Exists("x"));
  EXPECT_THROW(fs::CopyFile(src, box.Path("no/such/dir/x")), AppError);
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
  EXPECT_THROW((void)fs::IsReadOnly(box.Path("missing")), AppError);
}

TEST(ReplaceFileAtomically, KeepsPermissionsAndLeavesNoTemporaryFile) {
  Sandbox box;
  std::string f = box.Write("settings.ini", "old");
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(fs::ReplaceFileAtomically(box.Path("SETTINGS.INI"), "new"));
  EXPECT_EQ(box.Read("settings.ini"), "new");
  EXPECT_EQ(ModeOf(f), 0600u);
  EXPECT_FALSE(box.Exists("SETTINGS.INI"));
  // Only the file itself is in the folder: the temporary one was renamed over it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(box.root())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(fs::ReplaceFileAtomically(box.Path("missing-dir/x.ini"), "x"));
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
