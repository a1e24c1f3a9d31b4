/*
 * Tests which folders are turned down as a program folder, what the advice text must carry and in
 * which order the sample folders come. The sandbox supplies real folders, while the packages'
 * folders are given as path strings only.
 */
#include "setup/program_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "run/run_context.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using ::testing::HasSubstr;

TEST(ProgramFolderTest, OnlyAFolderOfItsOwnThatItCanWriteWillDo) {
  testing::Sandbox box;
  EXPECT_EQ(ProgramFolderProblem(box.MakeDir("program")), "");
  EXPECT_THAT(ProgramFolderProblem(box.Path("missing")), HasSubstr(box.Path("missing")));
  // Where '/' is not the separator the test ends here, so the packages' folders and the advice are
  // checked only on systems with such paths.
  if (fs::kPathSep != '/') return;
  // The package's own folders, whatever this user may write there.
  for (const std::string folder : {"/usr/lib/qlstep1", "/usr", "/etc/qlstep1", "/lib64/x"}) {
    EXPECT_THAT(ProgramFolderProblem(folder), HasSubstr("folder of the system's packages"))
        << folder;
  }
  // A name that only starts like one is not one.
  EXPECT_THAT(ProgramFolderProblem("/usrlocal"), ::testing::Not(HasSubstr("system's packages")));
  const std::string advice =
      ProgramFolderAdvice(AppInfo{"/usr/lib/qlstep1", "qlstep1"}, "it is the package's");
  EXPECT_THAT(advice, HasSubstr("qlstep1 --make-program-folder /opt/quillon-setup"));
  EXPECT_THAT(advice, HasSubstr("/usr/lib/qlstep1: it is the package's"));
}

TEST(ProgramFolderTest, TheSamplesAreLookedForBesideTheProgramAndInThePackagesDocuments) {
  const std::string sep(1, fs::kPathSep);
  const std::string lib = sep + "usr" + sep + "lib" + sep + "qlstep1";
  // Vectors compare element by element, so the order is checked too: the examples folder first,
  // samples last.
  EXPECT_EQ(SampleFolders(AppInfo{lib, "qlstep1"}),
            (std::vector<std::string>{
                lib + sep + "examples",
                sep + "usr" + sep + "share" + sep + "doc" + sep + "qlstep1" + sep + "examples",
                lib + sep + "samples"}));
}

}  // namespace
}  // namespace ql
