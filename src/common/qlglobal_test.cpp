#include "common/qlglobal.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;
using testing::ScopedEnv;

TEST(SystemFolders, EndInASeparator) {
  {
    ScopedEnv windir("WINDIR", "/w");
    ScopedEnv sysdir("SYSDIR", "/w/sys/");
    EXPECT_EQ(GetWindowsDir(), "/w/");
    EXPECT_EQ(GetSystemDir(), "/w/sys/");
  }
  ScopedEnv windir("WINDIR", "  /w  ");
  EXPECT_EQ(GetWindowsDir(), "/w/");
}

TEST(GetQuillonAppPath, TheLocationFileOrTheProgramFolder) {
  struct Case {
    const char* quillonIni;  // nullptr: no file
    const char* expected;
  };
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
    Sandbox box;
    ScopedEnv windir("WINDIR", box.root());
    if (c.quillonIni) box.Write("QUILLON.INI", c.quillonIni);
    EXPECT_EQ(GetQuillonAppPath("/opt/prog"), c.expected);
  }
}

TEST(FolderOfPlaceholder, NamesTheWorkstationsFolders) {
  Sandbox box;
  ScopedEnv windir("WINDIR", box.root() + "/win");
  ScopedEnv sysdir("SYSDIR", box.root() + "/win/sys");
  ScopedEnv temp("TEMP", "/t");
  box.Write("win/quillon.ini", "[Quillon For Windows]\nProgram Directory=/q\n");
  EXPECT_EQ(FolderOfPlaceholder("%TEMPDIR%", "/p"), "/t/");
  EXPECT_EQ(FolderOfPlaceholder("%WINDIR%", "/p"), box.root() + "/win/");
  EXPECT_EQ(FolderOfPlaceholder("%SYSDIR%", "/p"), box.root() + "/win/sys/");
  EXPECT_EQ(FolderOfPlaceholder("%APPPATH%", "/p"), "/p");
  EXPECT_EQ(FolderOfPlaceholder("%QUILLONAPPPATH%", "/p"), "/q");
  EXPECT_EQ(FolderOfPlaceholder("%QLWS%", "/p"), "/q/install/workstation22");
  EXPECT_EQ(FolderOfPlaceholder("%QLINS%", "/p"), "/q/install");
  EXPECT_EQ(FolderOfPlaceholder("%windir%", "/p"), std::nullopt);  // callers upper-case first
  EXPECT_EQ(FolderOfPlaceholder("%NOPE%", "/p"), std::nullopt);
}

}  // namespace
}  // namespace ql
