// kovftp SECTION;SCRIPT;GET|PUT
//
// Moves the files of SCRIPT (lines "local;remote") from or to the FTP server named in
// section SECTION of kovftp.ini beside this program. Exit code 0 when every file moved,
// 1 when any did not, 2 when the call or the settings are wrong.
//
// KOVFTP_TRACE=1 in the environment writes the FTP conversation to stderr, the password
// hidden, for finding out why a server will not cooperate.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"
#include "kovftp/progress.h"
#include "kovftp/transfer.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

using namespace ql::kovftp;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Say(const std::string& line) {
  std::fprintf(stderr, "kovftp: %s\n", line.c_str());
  std::fflush(stderr);
}

struct Job {
  Invocation invocation;
  FtpSettings settings;
  std::vector<ScriptLine> script;
};

Job ReadJob(const std::vector<std::string>& args) {
  Job job;
  job.invocation = ParseInvocation(JoinArguments(args));
  std::string ini =
      ql::fs::DirName(ql::env::RunningProgramPath()) + ql::fs::kPathSep + "kovftp.ini";
  job.settings = LoadSettings(ini, job.invocation.section);
  std::optional<std::string> text = ql::fs::ReadWholeFile(job.invocation.script);
  if (!text) throw UsageError("cannot read the script file " + job.invocation.script);
  try {
    job.script = ParseScript(*text);
  } catch (const UsageError& e) {
    throw UsageError("script " + job.invocation.script + ": " + e.what());
  }
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  Job job;
  try {
    job = ReadJob(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Settings errors name keys and files, never values: the password cannot be in here.
    Say(e.what());
    return kExitUsage;
  }
  const FtpSettings& s = job.settings;
  const bool upload = job.invocation.direction == Direction::kPut;

  try {
    ClientOptions options;
    options.user = s.user;
    options.password = s.password;
    options.passive = s.passive;
    options.binary = s.binary;
    options.proxy = s.proxy;
    options.caFile = s.caFile;
    options.trace = ql::env::Get("KOVFTP_TRACE") == "1";
    std::unique_ptr<FtpClient> client = MakeFtpClient(options);

    RunOptions run;
    run.direction = job.invocation.direction;
    // A text-mode server converts line ends, so byte offsets of the two sides differ and
    // a broken text download can only start over.
    run.resume = s.binary;
    run.secret = s.password;

    std::unique_ptr<Progress> progress = MakeWindowProgress(upload);
    if (!progress) progress = MakeStreamProgress(stderr, upload);

    std::vector<FileJob> jobs = MakeJobs(s, job.script);
    RunSummary summary = RunTransfers(*client, jobs, run, *progress, Say);
    Say(std::to_string(summary.moved) + " of " + std::to_string(jobs.size()) + " files " +
        (upload ? "uploaded" : "downloaded"));
    return summary.ok() ? 0 : kExitFailed;
  } catch (const std::exception& e) {
    Say(Redact(e.what(), s.password));
    return kExitFailed;
  }
}
