// The run over the files of a script: each file is tried a few times, a download lands in
// LOCAL.part and takes the local name only when it is complete, and one failed file does
// not keep the others from moving. A file that is too slow (pace.h) or a request to stop
// ends the run; after a stop the .part file of the file being moved stays as it is.
// Asked to, the run hashes each download as its bytes are written and reports the digest
// once the file has its local name (DigestReport writes the lines).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"
#include "kovftp/pace.h"
#include "kovftp/progress.h"
#include "kovftp/secret.h"

namespace ql::kovftp {

struct FileJob {
  std::string local;                    // the local file as the script names it
  std::string url;                      // the file on the server
  std::string name;                     // what the person sees
  std::optional<std::int64_t> maxSize;  // a download stops the moment it passes this
};

/// The jobs of a script: each line's remote name below the settings' folder.
[[nodiscard]] std::vector<FileJob> MakeJobs(const FtpSettings& settings,
                                            const std::vector<ScriptLine>& script);

struct RunOptions {
  Direction direction = Direction::kGet;
  int attempts = 3;
  std::chrono::milliseconds pause{1000};  // between two attempts at one file
  bool resume = true;  // a broken download goes on from the end of its .part file
  PaceLimits pace;     // when a file is too slow to go on with
  // What asked the run to stop ("SIGTERM"), "" while nothing has; asked at every progress
  // call. Unset: nothing does.
  std::function<std::string()> stopRequest;
  // Set, every download is hashed (SHA-256) as its bytes are written to the .part file, and
  // this is called once the file has its local name, with the file's job, its digest (64
  // lower-case hex digits) and its length. What it throws ends the run: the file counts as
  // failed, since its digest went nowhere. Unset: nothing is hashed.
  std::function<void(const FileJob& job, const std::string& sha256, std::int64_t size)> arrived;
  // Set, this is called for each file that did not move, with why (the password hidden):
  // the server's reply, the connection's failure, or what stopped the run before the file.
  std::function<void(const FileJob& job, const std::string& why)> failed;
};

/// The run's options for the settings and direction. They hold no password, only what hides
/// it in messages.
[[nodiscard]] RunOptions RunOptionsFor(const FtpSettings& settings, Direction direction);

/// The FTP client's options for the settings. The password moves from the settings into
/// them: the settings hold it no longer.
[[nodiscard]] ClientOptions TakeClientOptions(FtpSettings& settings);

struct RunSummary {
  std::size_t moved = 0;
  std::size_t failed = 0;
  std::string stopped;  // what stopped the run ("SIGTERM"), "" when nothing did
  [[nodiscard]] bool ok() const { return failed == 0; }
};

/// The transfer report: a file that starts empty and receives a line ended by CR LF, each
/// flushed as it is written:
///   "sha256 <64 lower-case hex> <size in bytes> <local path as the script names it>" for
///     each file that arrives;
///   "failed<TAB><local path><TAB><why>" for each file that does not;
///   "stopped<TAB><why>" when the run ends before it moves any file (bad settings, a script
///     it cannot read, no FTP client).
/// Tabs and line breaks in a path or reason are written as blanks.
class DigestReport {
 public:
  /// Creates the file empty, replacing any earlier one. Throws std::runtime_error naming
  /// the file when it cannot.
  explicit DigestReport(std::string path);
  DigestReport(const DigestReport&) = delete;
  DigestReport& operator=(const DigestReport&) = delete;
  ~DigestReport();

  /// Appends and flushes one line. Throws std::runtime_error naming the file when the line
  /// cannot be written.
  void Add(const std::string& sha256, std::int64_t size, const std::string& local);
  /// Appends and flushes a "failed" line; what cannot be written is said on `say`.
  void Failed(const std::string& local, const std::string& why);
  /// Appends and flushes a "stopped" line; what cannot be written is said on `say`.
  void Stopped(const std::string& why);

  /// Where the report's own failures go (kovftp's stderr).
  std::function<void(const std::string&)> say;

 private:
  void Write(const std::string& line);

  std::string path_;
  std::FILE* file_ = nullptr;
};

/// The name a download is written under until it is complete.
[[nodiscard]] std::string PartName(const std::string& local);

/// Moves every job's file; say receives one line per problem (without a program prefix).
RunSummary RunTransfers(FtpClient& client, const std::vector<FileJob>& jobs,
                        const RunOptions& options, Progress& progress,
                        const std::function<void(const std::string&)>& say);

/// What the check found of one file on the server.
struct FileCheck {
  bool there = false;
  std::optional<std::int64_t> size;  // when the server tells it
  std::string problem;               // why the file cannot be had, when it cannot
};

struct CheckSummary {
  std::vector<FileCheck> files;  // one for each job, in order
  // What ended the check before the files after it were asked: a refused login, a server
  // that cannot be reached, a stop request; "" when nothing did.
  std::string stopped;
  [[nodiscard]] bool ok() const;
};

/// Asks the server the size of each job's file and moves none: a file it does not have, or
/// will not tell of, is a problem of that file; a problem that no other file would escape
/// (the login, the connection) ends the check there. A failure worth another attempt is
/// tried again as a transfer would be.
CheckSummary CheckFiles(FtpClient& client, const std::vector<FileJob>& jobs,
                        const RunOptions& options);

}  // namespace ql::kovftp
