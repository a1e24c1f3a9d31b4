// What kovftp does to its own process, checked in a child of the test, so that the test
// program itself stays as it was. The real program's stop on a signal and its core size
// limit are in kovftp_test.cpp.
#include "kovftp/process_guard.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ql::kovftp {
namespace {

TEST(ProcessGuardTest, KeepsTheProcessOutOfCoreDumps) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes say what was wrong: 10 the call failed, 11 still dumpable, 12 cores allowed.
    if (!KeepOutOfCoreDumps().empty()) ::_exit(10);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(11);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      ::_exit(12);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ql::kovftp
