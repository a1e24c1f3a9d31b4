// INI files through the system's private-profile calls: the edit is made in the file itself,
// so what the system keeps about a file (attributes, access list) stays.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "platform/fs.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

TEST(IniWin32Test, AWriteKeepsTheFilesAttributes) {
  Sandbox box;
  const std::string path = box.Write("app.ini", "[App]\r\nk=1\r\n");
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  WriteIniString(path, "App", "k", "2");
  WriteIniString(path, "App", "j", "3");

  EXPECT_EQ(ReadIniString(path, "App", "j"), "3");
  EXPECT_EQ(box.Read("app.ini"), "[App]\r\nk=2\r\nj=3\r\n");
  EXPECT_NE(::GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST(IniWin32Test, AFileForItsOwnerOnlyCanStillBeWrittenByIt) {
  Sandbox box;
  const std::string path = box.Write("kovftp.ini", "");
  fs::MakeOwnerOnly(path);

  WriteIniString(path, "Ftp", "FTPUser", "u");
  WriteIniString(path, "Ftp", "FTPPassword", "p");
  WriteIniString(path, "Ftp", "FTPUser", std::nullopt);

  EXPECT_EQ(ReadIniString(path, "Ftp", "FTPPassword"), "p");
  EXPECT_EQ(ReadIniString(path, "Ftp", "FTPUser"), "");
}

}  // namespace
}  // namespace ql
