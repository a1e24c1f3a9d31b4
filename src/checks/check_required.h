// The start-up check that the files the program depends on are present and of the
// expected size.
#pragma once

#include <string>
#include <vector>

namespace ql {

struct RunContext;

/// Checks every entry of the required-file list (folder;file name;size per line) and logs
/// each finding to the run log logFileName. True only when the whole list was read, it was
/// well formed and every file was found with the right size (or its size check bypassed).
[[nodiscard]] bool Check_Required(RunContext& run, const std::string& listPath,
                                  const std::string& logFileName);

}  // namespace ql
