// The check of the downloads against the vendor's signed manifest (formats/manifest.h), made
// before anything in the product folder changes. The files are not read again: kovftp hashes
// them as they arrive and reports each file's size and SHA-256 in a digest report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "formats/update_check.h"

namespace ql {

struct RunContext;

/// What kovftp's report says of a transfer, by the local paths of the transfer script.
struct TransferReport {
  std::map<std::string, Digest> arrived;      // "sha256 <hex> <size> <local path>"
  std::map<std::string, std::string> failed;  // "failed<TAB><local path><TAB><why>"
  std::string stopped;  // "stopped<TAB><why>": why no file was moved; "" when none was said
};

/// kovftp's report: lines ended by CR LF as TransferReport gives them. nullopt, with `error`
/// saying why, when the text is not such a report.
[[nodiscard]] std::optional<TransferReport> ParseTransferReport(const std::string& text,
                                                                std::string& error);

/// The report in the file, or nullopt when there is none or it cannot be read or parsed
/// (`error` then says why). A report is small: a larger file is refused unread.
[[nodiscard]] std::optional<TransferReport> ReadTransferReport(const std::string& path,
                                                               std::string& error);

/// ManifestProblems for the manifest in the file, against the settings' keys, the run's
/// clock and the update's files; a missing file or a key that is no key is a problem too.
[[nodiscard]] std::vector<std::string> ManifestProblemsBeforeRun(
    const RunContext& run, const std::string& manifestFile,
    std::map<std::string, std::uint64_t>& sizes);

/// The check of one run's downloads, logged: the manifest and kovftp's digest report, both
/// in the files given (a missing manifest is a failure), against the settings' keys and the
/// run's clock. True when every file is what the manifest says. Throws AppError only when
/// the log cannot be written.
[[nodiscard]] bool VerifyDownloads(RunContext& run, const std::string& manifestFile,
                                   const std::string& digestFile,
                                   const std::vector<std::string>& localFiles);

}  // namespace ql
