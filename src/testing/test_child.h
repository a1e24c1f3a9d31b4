// Where the tests find qltest_child (test_child.cpp), the program they start: beside the
// test program itself, with the platform's suffix for programs.
#pragma once

#include <string>

#include "platform/env.h"
#include "platform/fs.h"

#ifndef QL_EXE_SUFFIX
#error "the build defines QL_EXE_SUFFIX for the tests that start qltest_child"
#endif

namespace ql::testing {

/// The suffix the platform gives programs ("" or ".exe").
inline constexpr const char* kExeSuffix = QL_EXE_SUFFIX;

/// The full path of qltest_child.
[[nodiscard]] inline std::string ChildProgramPath() {
  return fs::DirName(env::RunningProgramPath()) + fs::kPathSep + "qltest_child" + kExeSuffix;
}

}  // namespace ql::testing
