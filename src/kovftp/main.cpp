// kovftp SECTION;SCRIPT;GET[;DIGESTS] or kovftp SECTION;SCRIPT;PUT
//
// Moves the files of SCRIPT (lines "local;remote") from or to the FTP server named in
// section SECTION of kovftp.ini beside this program. Exit code 0 when every file moved,
// 1 when any did not (also after SIGTERM, SIGINT or SIGHUP, which stop the run and keep the
// .part file of the file being fetched), 2 when the call or the settings are wrong.
//
// With DIGESTS, that file is emptied first and receives a line "sha256 HEX SIZE LOCAL" for
// each file that arrives (DigestReport); a report that cannot be written fails the run.
//
// KOVFTP_TRACE=1 in the environment writes the FTP conversation to stderr, the password
// hidden, for finding out why a server will not cooperate.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/kovftp_ini.h"
#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"
#include "kovftp/process_guard.h"
#include "kovftp/progress.h"
#include "kovftp/transfer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "version.h"

namespace {

using namespace ql::kovftp;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage:\n"
    "  kovftp SECTION;SCRIPT;GET[;DIGESTS]\n"
    "  kovftp SECTION;SCRIPT;PUT\n"
    "      Moves each \"local;remote\" line of the file SCRIPT from (GET) or to (PUT) the\n"
    "      FTP server named in section SECTION of kovftp.ini beside this program. With\n"
    "      DIGESTS, writes the size and SHA-256 of each file that arrives to that file.\n"
    "      KOVFTP_TRACE=1 in the environment writes the FTP conversation to stderr.\n"
    "  kovftp --help | --version\n"
    "Exit codes: 0 every file moved, 1 a file did not (or the run was stopped), 2 a bad\n"
    "command line or settings.\n";

void Say(const std::string& line) {
  std::fprintf(stderr, "kovftp: %s\n", line.c_str());
  std::fflush(stderr);
}

struct Job {
  Invocation invocation;
  FtpSettings settings;
  std::vector<ScriptLine> script;
};

Job ReadJob(Invocation invocation) {
  Job job;
  job.invocation = std::move(invocation);
  std::string ini =
      ql::fs::DirName(ql::env::RunningProgramPath()) + ql::fs::kPathSep + ql::kovftp_ini::kFileName;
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

int Run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("kovftp %d.%d.%d\n", ql::kVersionMajor, ql::kVersionMinor, ql::kVersionRevision);
    return 0;
  }
  Invocation invocation;
  try {
    invocation = ParseInvocation(JoinArguments(args));
  } catch (const std::exception& e) {
    Say(e.what());
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // Emptied before anything else can go wrong, so that a report of an earlier run never
  // outlives a run that did not get as far.
  std::unique_ptr<DigestReport> report;
  if (!invocation.digests.empty()) {
    try {
      report = std::make_unique<DigestReport>(invocation.digests);
    } catch (const std::exception& e) {
      Say(e.what());
      return kExitFailed;
    }
  }
  Job job;
  try {
    job = ReadJob(std::move(invocation));
  } catch (const std::exception& e) {
    // Settings errors name keys and files, never values: the password cannot be in here.
    Say(e.what());
    return kExitUsage;
  }
  FtpSettings& s = job.settings;
  const bool upload = job.invocation.direction == Direction::kPut;
  RunOptions run = RunOptionsFor(s, job.invocation.direction);
  run.stopRequest = StopRequest;
  if (report) {
    run.arrived = [&report](const FileJob& file, const std::string& sha256, std::int64_t size) {
      report->Add(sha256, size, file.local);
    };
  }

  try {
    // From here on the password is the client's alone.
    ClientOptions options = TakeClientOptions(s);
    options.trace = ql::env::Get("KOVFTP_TRACE") == "1";
    std::unique_ptr<FtpClient> client = MakeFtpClient(std::move(options));

    std::unique_ptr<Progress> progress = MakeWindowProgress(upload);
    if (!progress) progress = MakeStreamProgress(stderr, upload);

    std::vector<FileJob> jobs = MakeJobs(s, job.script);
    RunSummary summary = RunTransfers(*client, jobs, run, *progress, Say);
    Say(std::to_string(summary.moved) + " of " + std::to_string(jobs.size()) + " files " +
        (upload ? "uploaded" : "downloaded") +
        (summary.stopped.empty() ? "" : "; stopped by " + summary.stopped));
    return summary.ok() ? 0 : kExitFailed;
  } catch (const std::exception& e) {
    Say(run.redact(e.what()));
    return kExitFailed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before the settings are read, so that no dump can ever show the password.
  if (std::string why = KeepOutOfCoreDumps(); !why.empty()) Say(why);
  CatchStopRequests();
  int code = Run(std::vector<std::string>(argv + 1, argv + argc));
  StopCompleted();
  return code;
}
