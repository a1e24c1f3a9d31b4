/*
 * Runs the file functions against real files, with a fresh Sandbox in each test so that none
 * depends on what another left behind. Files are mostly set up and read back through the Sandbox,
 * so a fault in an fs write is not hidden by the matching fs read. Many paths are deliberately
 * spelled in another letter case than the file was made with. Failures are checked in the form
 * each function promises: AppError, nullopt or false.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/app_error.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

TEST(Resolve, WritingAnotherSpellingReachesTheSameFile) {
  Sandbox box;
  box.Write("qlglobal.ini", "old");
  // The name in capitals must reach the existing file: "old" becomes "new", and the append under a
  // third spelling makes it "newer". Had either call made a file of its own, the read or the
  // listing would show it.
  fs::WriteNewFile(box.Path("QLGLOBAL.INI"), "new");
  EXPECT_EQ(box.Read("qlglobal.ini"), "new");
  fs::AppendToFile(box.Path("QlGlobal.Ini"), "er");
  EXPECT_EQ(box.Read("qlglobal.ini"), "newer");
  // One file, spelled as it was first written.
  EXPECT_EQ(box.List(), std::vector<std::string>{"qlglobal.ini"});
}

TEST(Files, LengthOpenabilityAndFolders) {
  Sandbox box;
  box.Write("empty", "");
  box.Write("five", "12345");
  box.MakeDir("dir");
  // An empty file has length 0, which is a different answer from nullopt for a missing file, a
  // folder or an empty path.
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

TEST(Files, ReadWriteAndAppend) {
  Sandbox box;
  const std::string f = box.Path("log.txt");
  fs::WriteNewFile(f, "a\r\n");
  // The length is given because a plain C string would end at the NUL. The file then holds six
  // bytes, a, CR, LF, b, NUL and c, which also shows that line ends pass through untranslated.
  fs::AppendToFile(f, std::string("b\0c", 3));
  EXPECT_EQ(fs::ReadFileOrThrow(f), std::string("a\r\nb\0c", 6));
  // The new text is shorter than the old, so bytes left over from a file not emptied first would
  // show.
  fs::WriteNewFile(f, "x");
  EXPECT_EQ(fs::ReadWholeFile(f), "x");
  fs::AppendToFile(box.Path("new.txt"), "created");
  EXPECT_EQ(box.Read("new.txt"), "created");
  EXPECT_EQ(fs::ReadWholeFile(box.Path("missing")), std::nullopt);
  EXPECT_EQ(fs::ReadWholeFile(box.root()), std::nullopt);
  EXPECT_THROW((void)fs::ReadFileOrThrow(box.Path("missing")), AppError);
  // Missing parent folders are not made on the way; writing and appending both throw.
  EXPECT_THROW(fs::WriteNewFile(box.Path("no/such/dir/x"), "x"), AppError);
  EXPECT_THROW(fs::AppendToFile(box.Path("no/such/dir/x"), "x"), AppError);
}

TEST(CopyFile, ReplacesTheDestinationAndCarriesReadOnly) {
  Sandbox box;
  // 3 MiB and 17 bytes, 3145745 in all, so the copy cannot end on a round block size. Multiplying
  // by 7 runs through all 256 byte values before repeating, NUL and line ends among them.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string src = box.Write("src.bin", big);
  testing::MakeReadOnly(src);
  box.Write("dst.bin", "old and longer than nothing");
  // The destination exists with other contents and is named in capitals: it must be replaced under
  // its old spelling and take on the source's read-only state.
  fs::CopyFile(src, box.Path("DST.BIN"));
  EXPECT_EQ(box.Read("dst.bin"), big);
  EXPECT_TRUE(fs::IsReadOnly(box.Path("dst.bin")));
  EXPECT_THROW(fs::CopyFile(box.Path("missing"), box.Path("x")), AppError);
  // A copy whose source is missing must not leave an empty destination behind.
  EXPECT_FALSE(box.Exists("x"));
  EXPECT_THROW(fs::CopyFile(src, box.Path("no/such/dir/x")), AppError);
  box.MakeDir("folder");
  EXPECT_THROW(fs::CopyFile(box.Path("folder"), box.Path("y")), AppError);
}

TEST(DeleteAndRename, ReplaceAndRefuse) {
  Sandbox box;
  box.Write("a", "A");
  box.Write("b", "B");
  // The target exists, so this rename replaces it: one file remains, named b and holding what a
  // held.
  fs::RenameFile(box.Path("a"), box.Path("b"));
  EXPECT_EQ(box.List(), std::vector<std::string>{"b"});
  EXPECT_EQ(box.Read("b"), "A");
  fs::DeleteFile(box.Path("B"));
  EXPECT_TRUE(box.List().empty());
  EXPECT_THROW(fs::DeleteFile(box.Path("b")), AppError);
  EXPECT_THROW(fs::RenameFile(box.Path("gone"), box.Path("b")), AppError);
}

TEST(Attributes, ReadOnlyAndNormal) {
  Sandbox box;
  std::string f = box.Write("f", "x");
  EXPECT_FALSE(fs::IsReadOnly(f));
  testing::MakeReadOnly(f);
  EXPECT_TRUE(fs::IsReadOnly(f));
  fs::SetNormalAttributes(f);
  EXPECT_FALSE(fs::IsReadOnly(f));
  EXPECT_THROW((void)fs::IsReadOnly(box.Path("missing")), AppError);
  EXPECT_THROW(fs::SetNormalAttributes(box.Path("missing")), AppError);
  EXPECT_THROW(fs::MakeOwnerOnly(box.Path("missing")), AppError);
}

TEST(Attributes, OwnerOnlyAndStillWritableByTheOwner) {
  Sandbox box;
  std::string f = box.Write("kovftp.ini", "x");
  // Where access lists are not kept, only the owner-only checks are skipped; the writing and
  // replacing below are still tested.
  const bool checkable = testing::KeepsAccessLists();
  if (checkable) {
    // Confirms the file starts out open to others, so that the later check proves MakeOwnerOnly
    // made the change.
    EXPECT_FALSE(testing::IsOwnerOnly(f));
  }
  fs::MakeOwnerOnly(f);
  if (checkable) {
    EXPECT_TRUE(testing::IsOwnerOnly(f));
  }
  fs::AppendToFile(f, "y");
  EXPECT_EQ(box.Read("kovftp.ini"), "xy");
  // A replacement keeps the restriction.
  ASSERT_TRUE(fs::ReplaceFileAtomically(f, "new"));
  // The replacement is another file renamed over the first, so the restriction has to be carried
  // across to it.
  if (checkable) {
    EXPECT_TRUE(testing::IsOwnerOnly(f));
  }
  EXPECT_EQ(box.Read("kovftp.ini"), "new");
}

TEST(ReplaceFileAtomically, LeavesNoTemporaryFile) {
  Sandbox box;
  box.Write("settings.ini", "old");
  ASSERT_TRUE(fs::ReplaceFileAtomically(box.Path("SETTINGS.INI"), "new"));
  EXPECT_EQ(box.Read("settings.ini"), "new");
  // Only the file itself is in the folder, under its own name: the temporary one was
  // renamed over it.
  EXPECT_EQ(box.List(), std::vector<std::string>{"settings.ini"});
  // With no old file to replace, the call makes a new one; in a missing folder it returns false
  // and does not throw.
  ASSERT_TRUE(fs::ReplaceFileAtomically(box.Path("fresh.ini"), "made"));
  EXPECT_EQ(box.Read("fresh.ini"), "made");
  EXPECT_FALSE(fs::ReplaceFileAtomically(box.Path("missing-dir/x.ini"), "x"));
  EXPECT_EQ(box.List(), (std::vector<std::string>{"fresh.ini", "settings.ini"}));
}

TEST(CurrentDirectory, ChangesAndComesBack) {
  Sandbox box;
  // The current folder belongs to the whole process, so it is remembered here and restored before
  // the test ends; otherwise later relative paths would resolve inside this sandbox.
  const std::string before = fs::CurrentDirectory();
  box.MakeDir("work");
  fs::ChangeDirectory(box.Path("work"));
  fs::WriteNewFile("here.txt", "x");
  EXPECT_TRUE(box.Exists("work/here.txt"));
  // Only the last component is compared, since the system may spell the folders above it
  // differently.
  EXPECT_EQ(fs::BaseName(fs::CurrentDirectory()), "work");
  fs::ChangeDirectory(before);
  EXPECT_EQ(fs::CurrentDirectory(), before);
  EXPECT_THROW(fs::ChangeDirectory(box.Path("missing")), AppError);
}

}  // namespace
}  // namespace ql
