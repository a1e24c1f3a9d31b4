// Our own INI writer on POSIX: the replacement through a temporary file keeps what the
// file system keeps about a file.
#include "common/ini_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

constexpr char kFile[] = "app.ini";

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(IniWriteFileTest, KeepsPermissions) {
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  // A mode that no usual umask gives a new file, so a lost mode cannot pass unnoticed.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);

  WriteIniString(path, "App", "k", "2");
  WriteIniString(path, "App", "j", std::nullopt);

  EXPECT_EQ(box.Read(kFile), "[App]\nk=2\n");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0604u);
}

TEST(IniWriteFileTest, LeavesUnreadableFileAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);

  WriteIniString(path, "App", "j", "2");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(box.Read(kFile), "[App]\nk=1\n");
}

}  // namespace
}  // namespace ql
