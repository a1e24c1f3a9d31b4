// The run over the files of a script: each file is tried a few times, a download lands in
// LOCAL.part and takes the local name only when it is complete, and one failed file does
// not keep the others from moving.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"
#include "kovftp/progress.h"

namespace ql::kovftp {

struct FileJob {
  std::string local;  // the local file as the script names it
  std::string url;    // the file on the server
  std::string name;   // what the person sees
};

/// The jobs of a script: each line's remote name below the settings' folder.
[[nodiscard]] std::vector<FileJob> MakeJobs(const FtpSettings& settings,
                                            const std::vector<ScriptLine>& script);

struct RunOptions {
  Direction direction = Direction::kGet;
  int attempts = 3;
  std::chrono::milliseconds pause{1000};  // between two attempts at one file
  bool resume = true;  // a broken download goes on from the end of its .part file
  std::string secret;  // the password: kept out of every message
};

struct RunSummary {
  std::size_t moved = 0;
  std::size_t failed = 0;
  [[nodiscard]] bool ok() const { return failed == 0; }
};

/// The name a download is written under until it is complete.
[[nodiscard]] std::string PartName(const std::string& local);

/// Moves every job's file; say receives one line per problem (without a program prefix).
RunSummary RunTransfers(FtpClient& client, const std::vector<FileJob>& jobs,
                        const RunOptions& options, Progress& progress,
                        const std::function<void(const std::string&)>& say);

}  // namespace ql::kovftp
