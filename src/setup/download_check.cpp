/*
 * Decides whether the files a transfer fetched match the signed manifest. The FTP program's report
 * is parsed into digests keyed by local path; VerifyDownloads keys them again by bare file name
 * and passes them, with the manifest text, the decoded keys and the time, to DownloadProblems,
 * whose list settles the result. ManifestProblemsBeforeRun puts the manifest alone to a similar
 * test before the run and hands on the map for the sizes.
 */
#include "setup/download_check.h"

#include <ctime>

#include "formats/manifest.h"
#include "formats/signing.h"
#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/vbshare.h"
#include "setup/install_pass.h"

namespace ql {

namespace {

// A report or manifest is small; a bigger file is not one.
constexpr std::size_t kReportMaxSize = 64 * 1024;

// The limit of 19 digits keeps std::stoull from throwing: 9999999999999999999 still fits in 64
// bits, while a number of 20 digits may not.
bool IsDecimal(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A SHA-256 hash is 32 bytes, hence 64 hex digits; capitals are refused, so each hash has one
// spelling.
bool IsDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The file name at the end of a local path.
std::string NameOf(const std::string& path) {
  // Both separators count, so a path that mixes "/" with the platform's own is still cut at the
  // last one.
  const std::size_t cut = path.find_last_of(std::string("/") + fs::kPathSep);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The run's clock as seconds since the Unix epoch (the clock gives local time).
std::int64_t UnixNow(const RunContext& run) {
  std::tm local = run.clock.Now();
  // -1 makes mktime work out daylight saving itself; a wrong flag could shift the result by an
  // hour.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&local));
}

}  // namespace

// One malformed line rejects the whole report, with its line number in error. An empty text is a
// valid report in which nothing arrived.
std::optional<TransferReport> ParseTransferReport(const std::string& text, std::string& error) {
  TransferReport report;
  std::size_t start = 0;
  int number = 0;
  auto bad = [&](const std::string& why) {
    error = "line " + std::to_string(number) + " " + why;
    return std::nullopt;
  };
  while (start < text.size()) {
    ++number;
    const std::size_t end = text.find(kCrLf, start);
    // A last line without its CR LF may have been cut short, perhaps in the middle of a path, so
    // it is not used.
    if (end == std::string::npos) return bad("does not end with CR LF");
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(0, tab, "stopped") == 0) {
      if (report.stopped.empty()) report.stopped = line.substr(tab + 1);
      continue;
    }
    if (tab != std::string::npos && line.compare(0, tab, "failed") == 0) {
      // "failed<TAB><path><TAB><why>": neither field holds a tab.
      const std::size_t second = line.find('\t', tab + 1);
      // A second tab right after the first means an empty path, which is refused; an empty reason
      // is accepted.
      if (second == std::string::npos || second == tab + 1) {
        return bad("is not \"failed<TAB><file><TAB><why>\"");
      }
      report.failed[line.substr(tab + 1, second - tab - 1)] = line.substr(second + 1);
      continue;
    }
    // "sha256 <hex> <size> <path>": the path is the rest of the line, blanks and all.
    const std::size_t a = line.find(' ');
    // A missing blank is passed along as npos, so testing c covers all three. Adding 1 to npos
    // would wrap to 0 and search the line from its start again.
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const std::size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos || line.compare(0, a, "sha256") != 0) {
      return bad("is not \"sha256 <digest> <size> <file>\"");
    }
    // With a 64-digit hash and size 12 the blanks are at 6, 71 and 74, so the path starts at 75
    // and may itself hold blanks.
    const std::string digest = line.substr(a + 1, b - a - 1);
    const std::string size = line.substr(b + 1, c - b - 1);
    const std::string path = line.substr(c + 1);
    if (!IsDigest(digest) || !IsDecimal(size) || path.empty()) {
      return bad("has a bad digest, size or file");
    }
    // emplace does not overwrite, so a repeated path shows up here instead of one digest silently
    // winning over the other.
    if (!report.arrived.emplace(path, Digest{std::stoull(size), digest}).second) {
      return bad("names " + path + " a second time");
    }
  }
  return report;
}

std::optional<TransferReport> ReadTransferReport(const std::string& path, std::string& error) {
  if (!FileExists(path)) {
    error = "the transfer left no report " + path;
    return std::nullopt;
  }
  // The length is tested before the read to keep a huge file out of memory: 65536 bytes pass,
  // 65537 do not. A length that cannot be read counts as 0 and is left to the read below.
  if (fs::FileLength(path).value_or(0) > static_cast<std::int64_t>(kReportMaxSize)) {
    error = "the transfer's report " + path + " is larger than a report can be";
    return std::nullopt;
  }
  std::string text;
  try {
    text = fs::ReadFileOrThrow(path);
  } catch (const AppError& e) {
    error = e.what();
    return std::nullopt;
  }
  std::optional<TransferReport> report = ParseTransferReport(text, error);
  // The right side is built first, so the parser's message ends up inside the longer one.
  if (!report) error = "the transfer's report " + path + " is not readable: " + error;
  return report;
}

std::vector<std::string> ManifestProblemsBeforeRun(const RunContext& run,
                                                   const std::string& manifestFile,
                                                   std::map<std::string, std::uint64_t>& sizes) {
  std::string error;
  const std::optional<std::vector<std::string>> keys =
      DecodeManifestKeys(run.settings.ManifestKeys, error);
  // Both early returns give a list of one problem and leave sizes untouched.
  if (!keys) return {error + " in " + run.app.ProgramName() + ".INI"};
  const std::optional<std::string> text = fs::ReadWholeFile(manifestFile);
  if (!text) return {"no " + std::string(kManifestName) + " came from the update service"};
  return ManifestProblems(*text, *keys, UnixNow(run),
                          std::vector<std::string>(kDownloadList.begin(), kDownloadList.end()),
                          sizes);
}

// Returns true only when DownloadProblems finds nothing. Because run.Log throws when the log
// cannot be written, a caller may get an AppError instead of a result.
bool VerifyDownloads(RunContext& run, const std::string& manifestFile,
                     const std::string& digestFile, const std::vector<std::string>& localFiles) {
  const std::string failed = "** Download verification FAILED: ";
  // Each problem is a line of the log; the first is the cause the person is told.
  auto fail = [&run, &failed](const std::string& problem) {
    run.Log(failed + problem);
    run.NoteCause("the downloads could not be verified: " + problem);
    return false;
  };
  std::string error;
  const std::optional<std::vector<std::string>> keys =
      DecodeManifestKeys(run.settings.ManifestKeys, error);
  if (!keys) {
    return fail(error + " in " + run.app.ProgramName() + ".INI");
  }
  if (!FileExists(manifestFile) || !fs::CanOpenForReading(manifestFile)) {
    return fail("no " + std::string(kManifestName) + " arrived from the update service");
  }
  // Both files are small; anything larger is refused unread.
  auto small = [](const std::string& path, std::size_t limit) {
    return fs::FileLength(path).value_or(0) <= static_cast<std::int64_t>(limit);
  };
  if (!small(manifestFile, kManifestMaxSize)) {
    return fail(manifestFile + " is larger than a manifest can be");
  }
  std::string manifestText;
  try {
    manifestText = fs::ReadFileOrThrow(manifestFile);
  } catch (const AppError& e) {
    return fail(e.what());
  }
  const std::optional<TransferReport> report = ReadTransferReport(digestFile, error);
  if (!report) {
    return fail(error);
  }
  std::vector<std::string> expected;
  std::map<std::string, Digest> arrived;
  for (const std::string& local : localFiles) {
    const std::string file = NameOf(local);
    expected.push_back(file);
    // The report is searched by the full local path, which must match exactly. A file without a
    // digest stays in expected but is absent from arrived, and that gap is what DownloadProblems
    // gets to see.
    const auto digest = report->arrived.find(local);
    if (digest != report->arrived.end()) arrived[file] = digest->second;
  }
  const std::vector<std::string> problems =
      DownloadProblems(manifestText, *keys, UnixNow(run), expected, arrived);
  // The result of fail is dropped so that the loop logs every problem before the function returns
  // false.
  for (const std::string& problem : problems) (void)fail(problem);
  if (!problems.empty()) return false;
  run.Log("Downloads verified: the size and SHA-256 hash of every file are those the signed " +
          std::string(kManifestName) + " gives");
  return true;
}

}  // namespace ql
