// The Windows file layer: the system's own attributes, access lists and path forms.
#include "platform/win32.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/app_error.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using testing::Sandbox;

DWORD AttributesOf(const std::string& path) {
  return ::GetFileAttributesA(path.c_str());
}

TEST(Win32Files, TheSeparatorAndCaseAreTheSystems) {
  Sandbox box;
  EXPECT_EQ(fs::kPathSep, '\\');
  box.Write("Prog/kovftp.ini", "x");
  // The system finds every spelling, slashes included; the file's own name comes back as the
  // folder holds it.
  EXPECT_EQ(fs::Resolve(box.Path("PROG/KOVFTP.INI")), box.Path("PROG/kovftp.ini"));
  EXPECT_EQ(fs::Resolve(box.Path("PROG/NEW.INI")), box.Path("PROG/NEW.INI"));
  EXPECT_TRUE(fs::PathExists(box.root() + "/prog/KOVFTP.ini"));
  EXPECT_EQ(fs::ReadWholeFile(box.Path("prog/KovFtp.Ini")), "x");
}

TEST(Win32Files, ReadOnlyIsTheAttribute) {
  Sandbox box;
  std::string f = box.Write("f", "x");
  ASSERT_TRUE(::SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(fs::IsReadOnly(f));
  // A read-only file can be neither deleted nor replaced.
  EXPECT_THROW(fs::DeleteFile(f), AppError);
  EXPECT_FALSE(fs::ReplaceFileAtomically(f, "y"));
  EXPECT_EQ(box.Read("f"), "x");
  fs::SetNormalAttributes(f);
  EXPECT_EQ(AttributesOf(f) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
}

TEST(Win32Files, FailuresCarryTheSystemsNumberAndText) {
  Sandbox box;
  try {
    fs::DeleteFile(box.Path("missing"));
    FAIL() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.number(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.description(), win32::ErrorText(ERROR_FILE_NOT_FOUND) + ": " + box.Path("missing"));
    EXPECT_EQ(e.description().find('\n'), std::string::npos);
  }
  try {
    fs::WriteNewFile(box.Path("no/such/x"), "");
    FAIL() << "no exception";
  } catch (const AppError& e) {
    EXPECT_EQ(e.number(), ERROR_PATH_NOT_FOUND);
  }
}

TEST(Win32Files, ReplaceFileAtomicallyKeepsAttributes) {
  Sandbox box;
  std::string f = box.Write("settings.ini", "old");
  ASSERT_TRUE(::SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(fs::ReplaceFileAtomically(f, "new"));
  EXPECT_EQ(box.Read("settings.ini"), "new");
  EXPECT_EQ(AttributesOf(f) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE),
            DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(box.List(), std::vector<std::string>{"settings.ini"});
}

// Whether another opener is kept out of the file, which a handle opened without sharing does
// for as long as it stays open.
bool HeldOpen(const std::string& path) {
  win32::UniqueHandle other(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  return !other.ok() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// A folder held by its handle: made for this user only, files copied in anew and never
// over what stands under a name, and the folder not renamed away while it is held.
TEST(Win32Folder, IsHeldByItsHandleAndFilesGoInAnew) {
  Sandbox box;
  const std::string from = box.Write("from/prog.exe", "MZ");
  fs::Folder made = fs::Folder::Make(box.Path("made"));
  EXPECT_TRUE(made.IsEmpty());
  EXPECT_EQ(made.NotOwnProblem(), "");
  made.CopyIn(from, "prog.exe", true);
  EXPECT_EQ(box.Read("made/prog.exe"), "MZ");
  EXPECT_FALSE(made.IsEmpty());
  EXPECT_THROW(made.CopyIn(from, "prog.exe", true), AppError) << "nothing is replaced";
  EXPECT_FALSE(::MoveFileA(box.Path("made").c_str(), box.Path("moved").c_str()))
      << "the folder was renamed while it was held";
  EXPECT_THROW((void)fs::Folder::Open(from), AppError);
  EXPECT_THROW((void)fs::Folder::Make(box.Path("made")), AppError);
  made.RemoveFile("prog.exe");
  made.RemoveEmpty();
  EXPECT_FALSE(box.Exists("made"));
  // What the system reports of a folder of the test's own: nobody else may change it.
  EXPECT_EQ(fs::UnexpectedEntry(box.root(), true), "");
  EXPECT_EQ(fs::UnexpectedEntry(from, false), "");
  EXPECT_NE(fs::UnexpectedEntry(from, true), "");
}

TEST(Win32Owned, AKernelHandleIsClosedOnceByItsLastOwner) {
  // Both values the system's calls fail with mean no handle, and there is nothing to close.
  for (HANDLE none : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    win32::UniqueHandle handle(none);
    EXPECT_FALSE(handle.ok());
    EXPECT_FALSE(handle);
    EXPECT_TRUE(handle.Close());
  }

  Sandbox box;
  box.Write("held.txt", "x");
  const std::string path = box.Path("held.txt");
  auto openAlone = [&] {
    return win32::UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  {
    win32::UniqueHandle first = openAlone();
    ASSERT_TRUE(first.ok());
    win32::UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.ok());
    EXPECT_TRUE(HeldOpen(path));
    second = win32::UniqueHandle();  // the handle it held closes
    EXPECT_FALSE(HeldOpen(path));
  }
  {
    win32::UniqueHandle handle = openAlone();
    HANDLE raw = handle.release();
    EXPECT_FALSE(handle.ok());
    EXPECT_TRUE(HeldOpen(path));  // given up, not closed
    handle.reset(raw);
    EXPECT_TRUE(handle.Close());
    EXPECT_FALSE(handle.ok());
    EXPECT_FALSE(HeldOpen(path));
  }
}

TEST(Win32Owned, CloseSucceedsByEachFunctionsOwnConvention) {
  // LocalFree returns NULL on success, where CloseHandle returns nonzero.
  win32::Owned<HLOCAL, ::LocalFree> memory(::LocalAlloc(LMEM_FIXED, 16));
  ASSERT_TRUE(memory.ok());
  EXPECT_TRUE(memory.Close());
  win32::UniqueHandle event(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.ok());
  EXPECT_TRUE(event.Close());
}

TEST(Win32DirNameBaseName, SplitAPathOfEveryForm) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"C:\\a\\b\\qlstep1.exe", "C:\\a\\b", "qlstep1.exe"},
      {"C:\\a\\b\\", "C:\\a", "b"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\", "C:\\", ""},
      {"C:/a/b", "C:/a", "b"},
      {"\\\\server\\share\\dir\\f.ini", "\\\\server\\share\\dir", "f.ini"},
      {"\\\\server\\share\\f.ini", "\\\\server\\share\\", "f.ini"},
      {"\\top", "\\", "top"},
      {"a", ".", "a"},
      {"a\\\\b", "a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::DirName(c.path), c.dir);
    EXPECT_EQ(fs::BaseName(c.path), c.base);
  }
}

}  // namespace
}  // namespace ql
