// Our own INI writer on POSIX: the replacement through a temporary file keeps what the
// file system keeps about a file.
#include "formats/ini_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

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

TEST(IniWriteFileTest, LeavesAFileThatCannotBeReadAlone) {
  // A socket is there but opens for nobody, root included (the tests run as root in CI,
  // where permission bits stop nothing).
  Sandbox box;
  const std::string path = box.Path(kFile);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  EXPECT_FALSE(WriteIniString(path, "App", "j", "2"));

  ::close(fd);
  EXPECT_TRUE(S_ISSOCK(StatOf(path).st_mode));
}

}  // namespace
}  // namespace ql
