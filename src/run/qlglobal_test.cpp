/*
 * Runs the folder lookups on a made-up workstation, whose Windows folder holds the ini file that
 * each test writes. The first test covers where the product's folder comes from, the second what
 * each placeholder gives.
 */
#include "run/qlglobal.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/workstation.h"

namespace ql {
namespace {

using testing::Native;
using testing::ScopedEnv;
using testing::Workstation;

TEST(GetQuillonAppPath, TheLocationFileOrTheProgramFolder) {
  struct Case {
    const char* quillonIni;  // nullptr: no file
    const char* expected;
  };
  // The first three cases have no usable value and fall back to the program folder with a
  // separator added. The last one also shows that section and key are found in any letter case and
  // with blanks around the equals sign.
  const Case cases[] = {
      {nullptr, "/opt/prog/"},
      {"[Quillon For Windows]\r\n", "/opt/prog/"},
      {"[Quillon For Windows]\r\nProgram Directory=\r\n", "/opt/prog/"},
      {"[Quillon For Windows]\r\nProgram Directory=/q/app/\r\n", "/q/app/"},
      // Read as it is: no separator added.
      {"[quillon for windows]\nprogram directory = /q/app\n", "/q/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quillonIni ? c.quillonIni : "(none)");
    Workstation ws;
    // The file in another spelling of its name than the one the program asks for.
    fs::DeleteFile(ws.windir + fs::kPathSep + "quillon.ini");
    // The lookup asks for "quillon.ini", so finding this file proves that letter case in its name
    // does not matter, even on a file system that tells them apart.
    if (c.quillonIni) ws.WriteWindowsFile("QUILLON.INI", Native(c.quillonIni));
    EXPECT_EQ(GetQuillonAppPath(Native("/opt/prog")), Native(c.expected));
  }
}

TEST(FolderOfPlaceholder, NamesTheWorkstationsFolders) {
  Workstation ws;
  ScopedEnv temp("TEMP", Native("/t"));
  ws.WriteWindowsFile("quillon.ini", Native("[Quillon For Windows]\nProgram Directory=/q\n"));
  const std::string p = Native("/p");
  EXPECT_EQ(FolderOfPlaceholder("%TEMPDIR%", p), Native("/t/"));
  EXPECT_EQ(FolderOfPlaceholder("%WINDIR%", p), ws.windir + fs::kPathSep);
  EXPECT_EQ(FolderOfPlaceholder("%SYSDIR%", p), ws.sysdir + fs::kPathSep);
  // Comes back without a separator, unlike the three folders above it.
  EXPECT_EQ(FolderOfPlaceholder("%APPPATH%", p), p);
  // No separator here either, because the ini value has none; the two install folders below still
  // get one in between.
  EXPECT_EQ(FolderOfPlaceholder("%QUILLONAPPPATH%", p), Native("/q"));
  EXPECT_EQ(FolderOfPlaceholder("%QLWS%", p), Native("/q/install/workstation22"));
  EXPECT_EQ(FolderOfPlaceholder("%QLINS%", p), Native("/q/install"));
  EXPECT_EQ(FolderOfPlaceholder("%windir%", p), std::nullopt);  // callers upper-case first
  EXPECT_EQ(FolderOfPlaceholder("%NOPE%", p), std::nullopt);
}

}  // namespace
}  // namespace ql
