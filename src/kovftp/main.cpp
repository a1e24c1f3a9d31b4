// kovftp SECTION;SCRIPT;GET[;DIGESTS] or kovftp SECTION;SCRIPT;PUT
//
// Moves the files of SCRIPT (lines "local;remote") from or to the FTP server named in
// section SECTION of kovftp.ini beside this program. Exit code 0 when every file moved,
// 1 when any did not (also after SIGTERM, SIGINT or SIGHUP, which stop the run and keep the
// .part file of the file being fetched), 2 when the call or the settings are wrong.
//
// With DIGESTS, that file is emptied first and receives a line "sha256 HEX SIZE LOCAL" for
// each file that arrives, "failed<TAB>LOCAL<TAB>WHY" for each that does not, and
// "stopped<TAB>WHY" when the run ends before it moves any (DigestReport); a digest that
// cannot be written fails the run.
//
// With CHECK nothing moves but the files the script names a local file for (lines ";remote"
// are only asked after): the program logs in, asks the size of each file and writes one
// line a file to standard output (CheckReport). Settings given as KEY=VALUE lines on
// standard input take the place of the section's, so that an account can be tried before
// it is written anywhere.
//
// KOVFTP_TRACE=1 in the environment writes the FTP conversation to stderr, the password
// hidden, for finding out why a server will not cooperate.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/credentials.h"
#include "formats/kovftp_ini.h"
#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"
#include "kovftp/process_guard.h"
#include "kovftp/progress.h"
#include "kovftp/transfer.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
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
    "      DIGESTS, writes the size and SHA-256 of each file that arrives to that file,\n"
    "      and why, for each file that does not.\n"
    "  kovftp SECTION;SCRIPT;CHECK\n"
    "      Logs in and asks the size of each remote file of SCRIPT without moving it (a\n"
    "      line with a local name is fetched); KEY=VALUE lines of kovftp.ini's keys on\n"
    "      standard input take the place of the section's. Writes to standard output, a\n"
    "      line each: SIZE<TAB>remote<TAB>bytes or ?, MISSING<TAB>remote<TAB>why,\n"
    "      FETCHED<TAB>remote, and STOPPED<TAB>why when the check could not go on.\n"
    "      KOVFTP_TRACE=1 in the environment writes the FTP conversation to stderr.\n"
    "  kovftp --help | --version\n"
    "Exit codes: 0 every file moved (or is there), 1 a file did not (or the run was\n"
    "stopped), 2 a bad command line or settings.\n";

void Say(const std::string& line) {
  std::fprintf(stderr, "kovftp: %s\n", line.c_str());
  std::fflush(stderr);
}

struct Job {
  Invocation invocation;
  FtpSettings settings;
  std::vector<ScriptLine> script;
};

Job ReadJob(Invocation invocation, std::map<std::string, std::string>& given) {
  Job job;
  job.invocation = std::move(invocation);
  std::string ini =
      ql::fs::DirName(ql::env::RunningProgramPath()) + ql::fs::kPathSep + ql::kovftp_ini::kFileName;
  job.settings = LoadSettings(ini, job.invocation.section, given);
  // The settings hold the password now; the copy that came on standard input goes.
  if (auto it = given.find(ql::kovftp_ini::kPassword); it != given.end()) {
    Secret(std::move(it->second)).Wipe();
  }
  std::optional<std::string> text = ql::fs::ReadWholeFile(job.invocation.script);
  if (!text) throw UsageError("cannot read the script file " + job.invocation.script);
  try {
    job.script = ParseScript(*text, job.invocation.direction == Direction::kCheck);
  } catch (const UsageError& e) {
    throw UsageError("script " + job.invocation.script + ": " + e.what());
  }
  return job;
}

// Progress nobody sees: a check shows none.
class NoProgress final : public Progress {
 public:
  void StartFile(std::size_t, std::size_t, const std::string&) override {}
  bool Update(std::int64_t, std::int64_t) override { return true; }
  void EndFile(bool) override {}
  void Finish(bool) override {}
};

// The check of CHECK: sizes asked, lines with a local name fetched, the report on stdout.
int RunCheck(const Job& job, const RunOptions& options, FtpClient& client) {
  std::vector<FileJob> jobs = MakeJobs(job.settings, job.script);
  std::vector<FileJob> asked;
  std::vector<FileJob> fetched;
  std::vector<std::string> askedNames;
  std::vector<std::string> fetchedNames;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    (jobs[i].local.empty() ? asked : fetched).push_back(jobs[i]);
    (jobs[i].local.empty() ? askedNames : fetchedNames).push_back(job.script[i].remote);
  }
  const CheckSummary check = CheckFiles(client, asked, options);
  std::string report;
  bool ok = check.ok();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const FileCheck& file = check.files[i];
    if (file.there) {
      report += "SIZE\t" + askedNames[i] + "\t" +
                (file.size ? std::to_string(*file.size) : std::string("?")) + "\n";
    } else if (!file.problem.empty()) {
      report += "MISSING\t" + askedNames[i] + "\t" + file.problem + "\n";
    }
  }
  if (!check.stopped.empty()) {
    report += "STOPPED\t" + check.stopped + "\n";
  } else if (!fetched.empty()) {
    RunOptions get = options;
    get.direction = Direction::kGet;
    std::string lastProblem;
    NoProgress quiet;
    const RunSummary summary =
        RunTransfers(client, fetched, get, quiet, [&](const std::string& line) {
          lastProblem = line;
          Say(line);
        });
    for (std::size_t i = 0; i < fetched.size(); ++i) {
      if (ql::fs::PathExists(fetched[i].local)) {
        report += "FETCHED\t" + fetchedNames[i] + "\n";
      } else {
        report += "MISSING\t" + fetchedNames[i] + "\t" + lastProblem + "\n";
      }
    }
    if (!summary.stopped.empty()) report += "STOPPED\tstopped by " + summary.stopped + "\n";
    ok = ok && summary.ok();
  }
  if (!ql::process::WriteStandardOutput(report)) {
    Say("cannot write the check's report to standard output");
    return kExitFailed;
  }
  return ok ? 0 : kExitFailed;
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
      report->say = Say;
    } catch (const std::exception& e) {
      Say(e.what());
      return kExitFailed;
    }
  }
  // A check takes the settings it is given on standard input; a transfer reads none.
  std::map<std::string, std::string> given;
  if (invocation.direction == Direction::kCheck) {
    try {
      given = ParseGivenSettings(ql::process::ReadStandardInput());
    } catch (const std::exception& e) {
      Say(e.what());
      return kExitUsage;
    }
  }
  Job job;
  try {
    job = ReadJob(std::move(invocation), given);
  } catch (const std::exception& e) {
    // Settings errors name keys and files, never values: the password cannot be in here.
    Say(e.what());
    if (report) report->Stopped(e.what());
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
    run.failed = [&report](const FileJob& file, const std::string& why) {
      report->Failed(file.local, why);
    };
  }

  try {
    // From here on the password is the client's alone.
    ClientOptions options = TakeClientOptions(s);
    options.trace = ql::env::Get("KOVFTP_TRACE") == "1";
    std::unique_ptr<FtpClient> client = MakeFtpClient(std::move(options));
    if (job.invocation.direction == Direction::kCheck) return RunCheck(job, run, *client);

    std::unique_ptr<Progress> progress = MakeWindowProgress(upload);
    if (!progress) progress = MakeStreamProgress(stderr, upload);

    std::vector<FileJob> jobs = MakeJobs(s, job.script);
    RunSummary summary = RunTransfers(*client, jobs, run, *progress, Say);
    Say(std::to_string(summary.moved) + " of " + std::to_string(jobs.size()) + " files " +
        (upload ? "uploaded" : "downloaded") +
        (summary.stopped.empty() ? "" : "; stopped by " + summary.stopped));
    return summary.ok() ? 0 : kExitFailed;
  } catch (const std::exception& e) {
    Say(ql::HideCredentials(e.what()));
    if (report) report->Stopped(ql::HideCredentials(e.what()));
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
