// Filling the process-wide settings record from the program's own settings file, and the
// built-in values it falls back on.
#pragma once

#include <string>

#include "run/settings_record.h"

namespace ql {

struct RunContext;

/// The update server used when the program's settings file names none.
inline constexpr const char* kBuiltInUpdateServerUrl = "https://updates.kovsystems.com";
/// The update service's FTP host, written into the FTP program's settings while it has none.
inline constexpr const char* kBuiltInFtpServer = "ftp.kovsystems.com";

/// The program's own settings file: ProgramFolder + program name + ".INI".
[[nodiscard]] std::string ProgramIniPath(const RunContext& run);

/// Fills every field of run.settings except ProgramFolder (set before) and
/// ProductInstallPath, reading the [INet] and [Service] sections of the program's own
/// settings file, and writes the first run-log lines. An unexpected failure is reported
/// with ReportError; the fields not set by then stay empty.
void InitProgramSettings(RunContext& run);

}  // namespace ql
