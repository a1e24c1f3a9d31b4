// The administrator's post-processing commands, run after a successful setup.
#pragma once

#include <string>

namespace ql {

struct RunContext;

/// The command with every known folder placeholder (%WINDIR%, %QLINS%, ... in any letter
/// case) replaced by its folder and a trailing separator. An unknown %...% token stays as
/// written and the search goes on after it; a replacement is not searched again.
[[nodiscard]] std::string ExpandPlaceholders(const std::string& command,
                                             const std::string& appFolder);

/// Runs the commands PostExecute1, PostExecute2, ... of the program's section of IniFile,
/// one after the other, waiting for each; a command whose program does not exist is logged
/// and skipped. True when the list was read to its end; false when the file is missing or
/// a failure ended the call (logged, never shown).
bool Run_PostProcessing(RunContext& run, const std::string& IniFile,
                        const std::string& LogFileName);

}  // namespace ql
