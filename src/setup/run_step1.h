// The setup run: the FTP account, the download through the FTP program, the installation
// with backups, the client number in the product's settings, clean-up and post-processing.
#pragma once

#include <string>

namespace ql {

struct RunContext;

/// Runs the whole setup for the client number in the client ID box. True only when every
/// step succeeded; on an expected failure the cause and the abort banner are in the run
/// log, and no product file is left half updated. An unexpected failure is reported with
/// ReportError and gives false.
[[nodiscard]] bool Run_Step1(RunContext& run, const std::string& sUniqueCounter);

/// Writes the abort banner to the log and puts the normal mouse pointer back.
void Problems_Detected(RunContext& run, const std::string& LogFileName);

/// What the status line and the log say when no key checks the downloads.
[[nodiscard]] std::string NotVerifiedStatus(const RunContext& run);

/// The command line that starts the FTP program on the script; with a digest file, the FTP
/// program reports there the size and SHA-256 hash of each file as it arrives.
[[nodiscard]] std::string FtpCommandLine(const RunContext& run, const std::string& scriptFile,
                                         const std::string& digestFile = "");

}  // namespace ql
