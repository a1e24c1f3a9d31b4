#include "kovftp/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "formats/credentials.h"
#include "formats/signing.h"
#include "kovftp/background_hash.h"
#include "kovftp/write_behind.h"
#include "platform/fs.h"

namespace ql::kovftp {

namespace {

// Big writes: libcurl hands over up to 100 KiB at a time, and a buffer of a few of those
// turns them into few system calls. The buffer is our own: given none, the C library keeps
// its small default size whatever size is asked for.
constexpr std::size_t kWriteBuffer = 1024 * 1024;

// How much of a download arrives before it is sent on its way to the disk.
constexpr std::int64_t kWriteOutStep = 8 * 1024 * 1024;

std::string SystemText(int err) {
  return std::strerror(err);
}

// The SHA-256 of the first covered() bytes of a .part file, kept up as the sink writes them,
// so that a complete download needs no second read to be vouched for.
class PartHash {
 public:
  /// Hashes with the run's hasher, whose thread and blocks serve every file in turn.
  explicit PartHash(BackgroundSha256& sha) : sha_(sha) {}

  /// Makes the digest cover exactly the first offset bytes of the .part file at path, where
  /// the next attempt goes on: kept when it is known to cover them already, started afresh
  /// for 0, else fed anew from the file (so a second read happens on a resume only, and only
  /// when the digest has lost track). False with why when the file cannot be read that far;
  /// the digest then covers nothing.
  bool CoverFirst(const std::string& path, std::int64_t offset, std::string& why) {
    if (started_ && known_ && covered_ == offset) return true;
    sha_.Restart();
    started_ = true;
    covered_ = 0;
    known_ = true;
    if (offset == 0) return true;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      why = "cannot read " + path + ": " + SystemText(errno);
      return Restart();
    }
    std::vector<char> buffer(kWriteBuffer);
    while (covered_ < offset) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(offset - covered_, kWriteBuffer));
      const std::size_t got = std::fread(buffer.data(), 1, want, file);
      if (got == 0) {
        why = std::ferror(file) ? "cannot read " + path + ": " + SystemText(errno)
                                : path + " is shorter than " + std::to_string(offset) + " bytes";
        std::fclose(file);
        return Restart();
      }
      Add(buffer.data(), got);
    }
    std::fclose(file);
    return true;
  }

  /// Bytes that have just been written to the file, after those covered so far.
  void Add(const char* data, std::size_t size) {
    sha_.Update(data, size);
    covered_ += static_cast<std::int64_t>(size);
  }

  /// A write failed: what the file holds is no longer known to be what was hashed.
  void Lost() { known_ = false; }

  [[nodiscard]] std::int64_t covered() const { return covered_; }
  [[nodiscard]] std::string HexDigest() { return sha_.HexDigest(); }

 private:
  bool Restart() {
    sha_.Restart();
    covered_ = 0;
    return false;
  }

  BackgroundSha256& sha_;  // hashes while the download goes on
  bool started_ = false;
  std::int64_t covered_ = 0;
  bool known_ = false;  // the file's first covered_ bytes are exactly those hashed
};

// Opened on the first byte, so that a file the server does not have leaves no .part. Given a
// PartHash, it hashes every byte it has written.
class PartFileSink final : public ByteSink {
 public:
  /// offset: the bytes the file holds already; maxSize: the most it may come to hold.
  PartFileSink(std::string path, std::int64_t offset, std::optional<std::int64_t> maxSize,
               PartHash* hash)
      : path_(std::move(path)),
        append_(offset > 0),
        size_(offset),
        maxSize_(maxSize),
        hash_(hash) {}
  ~PartFileSink() override { (void)Close(); }
  PartFileSink(const PartFileSink&) = delete;
  PartFileSink& operator=(const PartFileSink&) = delete;

  bool Write(const char* data, std::size_t size) override {
    if (maxSize_ && size_ + static_cast<std::int64_t>(size) > *maxSize_) {
      error_ = path_ + " would grow past the " + std::to_string(*maxSize_) +
               " bytes allowed for it; the transfer was stopped there";
      return false;
    }
    size_ += static_cast<std::int64_t>(size);
    if (file_ == nullptr && !Open()) return false;
    if (std::fwrite(data, 1, size, file_) != size) {
      error_ = "cannot write " + path_ + ": " + SystemText(errno);
      if (hash_ != nullptr) hash_->Lost();
      return false;
    }
    // Every few megabytes, what has arrived starts on its way to the disk.
    if (size_ - writtenOut_ >= kWriteOutStep) {
      if (std::fflush(file_) != 0) {
        error_ = "cannot write " + path_ + ": " + SystemText(errno);
        if (hash_ != nullptr) hash_->Lost();
        return false;
      }
      StartWriteOut(file_, writtenOut_, size_ - writtenOut_);
      writtenOut_ = size_;
    }
    if (hash_ != nullptr) {
      // Called from the FTP library's C code: nothing may be thrown through it.
      try {
        hash_->Add(data, size);
      } catch (const std::exception& e) {
        error_ = std::string("cannot hash ") + path_ + ": " + e.what();
        hash_->Lost();
        return false;
      }
    }
    return true;
  }

  [[nodiscard]] std::string error() const override { return error_; }

  /// Whether this sink has opened the file (and so emptied or extended it).
  [[nodiscard]] bool opened() const { return opened_; }

  /// Makes sure the file exists (an empty download writes no byte) and is complete on disk
  /// as far as this process is concerned. False with error() when not.
  bool Finish() {
    if (file_ == nullptr && !Open()) return false;
    return Close();
  }

  bool Close() {
    if (file_ == nullptr) return error_.empty();
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok && error_.empty()) error_ = "cannot write " + path_ + ": " + SystemText(errno);
    if (!ok && hash_ != nullptr) hash_->Lost();
    return ok && error_.empty();
  }

 private:
  bool Open() {
    // Never through a link: the .part's folder may be one that others can write.
    file_ = fs::OpenFileForWriting(path_, append_);
    if (file_ == nullptr) {
      error_ = "cannot create " + path_ + ": " + SystemText(errno);
      return false;
    }
    std::setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
    opened_ = true;
    return true;
  }

  std::string path_;
  bool append_;
  std::int64_t size_;                    // what the file holds once the writes so far are in
  std::int64_t writtenOut_ = size_;      // what has been sent on its way to the disk
  std::optional<std::int64_t> maxSize_;  // unset: no limit
  bool opened_ = false;
  PartHash* hash_;  // nullptr: nothing is hashed
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kWriteBuffer);
  std::FILE* file_ = nullptr;  // closed before buffer_ goes
  std::string error_;
};

class LocalFileSource final : public ByteSource {
 public:
  explicit LocalFileSource(std::string path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr) {
      error_ = "cannot read " + path_ + ": " + SystemText(errno);
    } else {
      std::setvbuf(file_, buffer_.get(), _IOFBF, kWriteBuffer);
    }
  }
  ~LocalFileSource() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  LocalFileSource(const LocalFileSource&) = delete;
  LocalFileSource& operator=(const LocalFileSource&) = delete;

  std::size_t Read(char* data, std::size_t size) override {
    if (file_ == nullptr) return 0;
    std::size_t got = std::fread(data, 1, size, file_);
    if (got < size && std::ferror(file_)) {
      error_ = "cannot read " + path_ + ": " + SystemText(errno);
      return 0;
    }
    return got;
  }

  [[nodiscard]] bool failed() const override { return !error_.empty(); }
  [[nodiscard]] std::string error() const override { return error_; }

 private:
  std::string path_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kWriteBuffer);
  std::FILE* file_ = nullptr;  // closed before buffer_ goes
  std::string error_;
};

bool Retryable(Failure f) {
  return f == Failure::kTransient || f == Failure::kRestart || f == Failure::kUnreachable ||
         f == Failure::kStalled;
}

using Clock = std::chrono::steady_clock;

// How often the pause between two attempts looks for a request to stop.
constexpr std::chrono::milliseconds kPauseStep{50};

struct Outcome {
  TransferResult last;
  bool stopRun = false;  // the files after this one are not worth trying
};

class Runner {
 public:
  Runner(FtpClient& client, const RunOptions& options, Progress& progress,
         const std::function<void(const std::string&)>& say)
      : client_(client), options_(options), progress_(progress), say_(say) {}

  Outcome Download(const FileJob& job) {
    const std::string local = fs::Resolve(job.local);
    const std::string part = fs::Resolve(PartName(local));
    bool resume = options_.resume;
    // A .part left by an earlier run may hold an older version of the file; only what
    // this run fetched is safe to build on.
    std::int64_t offset = 0;
    Outcome out;
    // The script may name a folder that is yet to be made (a new dated update folder).
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(local).parent_path(), ignored);
    PaceWatch pace(options_.pace, Clock::now());
    // Only when someone wants the digests: hashing is not free.
    std::optional<PartHash> hash;
    std::string why;
    if (options_.arrived) {
      if (!hasher_) hasher_.emplace();
      (void)hash.emplace(*hasher_).CoverFirst(part, 0, why);
    }
    // Whether the .part holds this run's bytes: until an attempt has opened it, it is an
    // earlier run's, and the next attempt starts from the first byte.
    bool ours = false;
    for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
      PartFileSink sink(part, offset, job.maxSize, hash ? &*hash : nullptr);
      out.last = Watched(pace, offset,
                         [&] { return client_.Download(job.url, offset, sink, progressFn_); });
      if (out.last.ok() && !sink.Finish()) {
        out.last = {Failure::kFileFinal, sink.error()};
      }
      (void)sink.Close();
      ours = ours || sink.opened();
      if (out.last.ok()) {
        try {
          // Every byte on the disk before the name that says the file is complete: after a
          // power cut a file of that name is whole, never empty.
          fs::SyncFile(part);
          fs::RenameFile(part, local);
        } catch (const std::exception& e) {
          out.last = {Failure::kFileFinal, std::string("cannot put ") + part + " in place as " +
                                               local + ": " + e.what()};
        }
        if (out.last.ok()) {
          if (hash) Report(job, local, *hash, out);
          return out;
        }
      }
      if (Stopped()) break;
      if (out.last.failure == Failure::kRestart) resume = false;
      offset = resume && ours ? fs::FileLength(part).value_or(0) : 0;
      if (!Retryable(out.last.failure) || attempt == options_.attempts) break;
      if (hash && !hash->CoverFirst(part, offset, why)) {
        Say(job.name + ": " + why);
        offset = 0;
      }
      std::string from = offset > 0 ? "from byte " + std::to_string(offset) : "from the start";
      Say(job.name + ": attempt " + std::to_string(attempt) + " of " +
          std::to_string(options_.attempts) + " failed (" + out.last.message + "); trying again " +
          from);
      if (!Pause(pace, out.last)) break;
    }
    if (Stopped()) {
      // What arrived is kept as it is, and nothing takes the local name.
      out.stopRun = true;
      Say(job.name + ": stopped by " + stopped_ +
          (fs::PathExists(part) ? "; the partial file " + part + " is kept" : ""));
      return out;
    }
    // Nothing of a failed download is kept: the next run starts afresh anyway.
    if (fs::PathExists(part)) {
      try {
        fs::DeleteFile(part);
      } catch (const std::exception&) {
      }
    }
    out.stopRun = StopsRun(out.last.failure);
    Say("cannot download " + job.name + " from " + job.url + " to " + local + ": " +
        out.last.message);
    return out;
  }

  Outcome Upload(const FileJob& job) {
    const std::string local = fs::Resolve(job.local);
    Outcome out;
    std::optional<std::int64_t> size = fs::FileLength(local);
    if (!size || !fs::CanOpenForReading(local)) {
      out.last = {Failure::kFileFinal, "cannot read the local file"};
    } else {
      PaceWatch pace(options_.pace, Clock::now());
      for (int attempt = 1; attempt <= options_.attempts; ++attempt) {
        LocalFileSource source(local);
        out.last = source.failed() ? TransferResult{Failure::kFileFinal, source.error()}
                                   : Watched(pace, 0, [&] {
                                       return client_.Upload(job.url, source, *size, progressFn_);
                                     });
        if (out.last.ok()) return out;
        if (Stopped() || !Retryable(out.last.failure) || attempt == options_.attempts) break;
        Say(job.name + ": attempt " + std::to_string(attempt) + " of " +
            std::to_string(options_.attempts) + " failed (" + out.last.message + "); trying again");
        if (!Pause(pace, out.last)) break;
      }
    }
    if (Stopped()) {
      out.stopRun = true;
      Say(job.name + ": stopped by " + stopped_);
      return out;
    }
    out.stopRun = StopsRun(out.last.failure);
    Say("cannot upload " + local + " to " + job.url + ": " + out.last.message);
    return out;
  }

  void Say(const std::string& line) { say_(HideCredentials(line)); }

  // The file has its local name; its digest goes out. Otherwise out says why: a file whose
  // length is not what was hashed fails (and loses its name), and a digest that cannot be
  // passed on ends the run, since the files after it could not be vouched for either.
  void Report(const FileJob& job, const std::string& local, PartHash& hash, Outcome& out) {
    const std::optional<std::int64_t> length = fs::FileLength(local);
    if (length != hash.covered()) {
      // Never expected: every byte hashed was written to the file, and nothing else was.
      out.last = {Failure::kFileFinal,
                  local + " holds " + (length ? std::to_string(*length) : std::string("?")) +
                      " bytes, but " + std::to_string(hash.covered()) + " were hashed"};
      try {
        fs::DeleteFile(local);
      } catch (const std::exception&) {
      }
      Say("cannot download " + job.name + ": " + out.last.message);
      return;
    }
    try {
      options_.arrived(job, hash.HexDigest(), *length);
    } catch (const std::exception& e) {
      out.last = {Failure::kRunFinal, e.what()};
      out.stopRun = true;
      Say(job.name + " arrived, but " + e.what());
    }
  }

  /// True once a stop was asked for; stopped() then says by what.
  bool Stopped() {
    if (stopped_.empty() && options_.stopRequest) stopped_ = options_.stopRequest();
    return !stopped_.empty();
  }
  [[nodiscard]] const std::string& stopped() const { return stopped_; }

 private:
  static bool StopsRun(Failure f) {
    return f == Failure::kRunFinal || f == Failure::kUnreachable || f == Failure::kStalled;
  }

  // One call of the client, which the pace and a request to stop may break off (through the
  // progress calls); the result then says so instead of the client's "cancelled".
  TransferResult Watched(PaceWatch& pace, std::int64_t offset,
                         const std::function<TransferResult()>& call) {
    if (Stopped()) return {Failure::kRunFinal, "stopped by " + stopped_};
    pace.StartAttempt(offset, Clock::now());
    pace_ = &pace;
    verdict_ = Pace::kGood;
    TransferResult result = call();
    pace_ = nullptr;
    if (result.ok()) return result;
    if (Stopped()) return {Failure::kRunFinal, "stopped by " + stopped_};
    if (verdict_ == Pace::kTooSlow) {
      // The window spans the file's attempts: another one would only be as slow.
      return {Failure::kRunFinal, pace.Describe(verdict_, Clock::now())};
    }
    if (verdict_ == Pace::kStalled) return {Failure::kStalled, pace.Describe(verdict_, when_)};
    return result;
  }

  // The pause between two attempts. False when the run is to stop, or when the file has been
  // too slow for the window by its end (last then says so).
  bool Pause(const PaceWatch& pace, TransferResult& last) {
    const Clock::time_point until = Clock::now() + options_.pause;
    for (Clock::time_point now = Clock::now(); now < until; now = Clock::now()) {
      if (Stopped()) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(kPauseStep, until - now));
    }
    if (Stopped()) return false;
    const Clock::time_point now = Clock::now();
    if (pace.Check(now) == Pace::kTooSlow) {
      last = {Failure::kRunFinal, pace.Describe(Pace::kTooSlow, now)};
      return false;
    }
    return true;
  }

  bool OnProgress(std::int64_t done, std::int64_t total) {
    if (Stopped()) return false;
    if (pace_ != nullptr) {
      when_ = Clock::now();
      pace_->Moved(done, when_);
      verdict_ = pace_->Check(when_);
      if (verdict_ != Pace::kGood) return false;
    }
    return progress_.Update(done, total);
  }

  FtpClient& client_;
  const RunOptions& options_;
  Progress& progress_;
  const std::function<void(const std::string&)>& say_;
  std::optional<BackgroundSha256> hasher_;  // made for the first file that is hashed
  std::string stopped_;                     // what stopped the run; "" while nothing has
  PaceWatch* pace_ = nullptr;               // the file being moved, while a call of the client runs
  Pace verdict_ = Pace::kGood;              // the pace's last word in that call
  Clock::time_point when_;                  // and when it said it
  ProgressFn progressFn_ = [this](std::int64_t done, std::int64_t total) {
    return OnProgress(done, total);
  };
};

}  // namespace

DigestReport::DigestReport(std::string path) : path_(std::move(path)) {
  file_ = std::fopen(fs::Resolve(path_).c_str(), "wb");
  if (file_ == nullptr) {
    throw std::runtime_error("cannot create the digest report " + path_ + ": " + SystemText(errno));
  }
}

DigestReport::~DigestReport() {
  if (file_ != nullptr) std::fclose(file_);
}

void DigestReport::Write(const std::string& line) {
  const std::string ended = line + "\r\n";
  if (std::fwrite(ended.data(), 1, ended.size(), file_) != ended.size() ||
      std::fflush(file_) != 0) {
    throw std::runtime_error("cannot write the digest report " + path_ + ": " + SystemText(errno));
  }
}

void DigestReport::Add(const std::string& sha256, std::int64_t size, const std::string& local) {
  Write("sha256 " + sha256 + " " + std::to_string(size) + " " + local);
}

namespace {

// A field of a report line: its tabs and line breaks would end it early.
std::string OneField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

void DigestReport::Failed(const std::string& local, const std::string& why) {
  try {
    Write("failed\t" + OneField(local) + "\t" + OneField(why));
  } catch (const std::exception& e) {
    if (say) say(e.what());
  }
}

void DigestReport::Stopped(const std::string& why) {
  try {
    Write("stopped\t" + OneField(why));
  } catch (const std::exception& e) {
    if (say) say(e.what());
  }
}

std::string PartName(const std::string& local) {
  return local + ".part";
}

std::vector<FileJob> MakeJobs(const FtpSettings& settings, const std::vector<ScriptLine>& script) {
  std::vector<FileJob> jobs;
  jobs.reserve(script.size());
  for (const ScriptLine& line : script) {
    std::string path = RemotePath(settings.destDir, line.remote);
    jobs.push_back({line.local, FtpUrl(settings.server, settings.port, path), fs::BaseName(path),
                    line.maxSize});
  }
  return jobs;
}

RunOptions RunOptionsFor(const FtpSettings& settings, Direction direction) {
  RunOptions run;
  run.direction = direction;
  // A text-mode server converts line ends, so byte offsets of the two sides differ and
  // a broken text download can only start over.
  run.resume = settings.binary;
  run.pace = settings.pace;
  return run;
}

ClientOptions TakeClientOptions(FtpSettings& settings) {
  ClientOptions options;
  options.user = settings.user;
  options.password = std::move(settings.password);
  options.passive = settings.passive;
  options.binary = settings.binary;
  options.proxy = settings.proxy;
  options.caFile = settings.caFile;
  options.requireTls = settings.requireTls;
  options.stallTimeout = settings.pace.stall;
  return options;
}

bool CheckSummary::ok() const {
  return stopped.empty() &&
         std::all_of(files.begin(), files.end(), [](const FileCheck& f) { return f.there; });
}

CheckSummary CheckFiles(FtpClient& client, const std::vector<FileJob>& jobs,
                        const RunOptions& options) {
  CheckSummary summary;
  summary.files.resize(jobs.size());
  for (std::size_t i = 0; i < jobs.size() && summary.stopped.empty(); ++i) {
    FileCheck& check = summary.files[i];
    TransferResult result;
    for (int attempt = 1; attempt <= std::max(1, options.attempts); ++attempt) {
      if (options.stopRequest) {
        if (const std::string stop = options.stopRequest(); !stop.empty()) {
          summary.stopped = "stopped by " + stop;
          break;
        }
      }
      check.size.reset();
      result = client.Size(jobs[i].url, check.size);
      const bool again = result.failure == Failure::kTransient ||
                         result.failure == Failure::kStalled || result.failure == Failure::kRestart;
      if (!again || attempt == options.attempts) break;
      std::this_thread::sleep_for(options.pause);
    }
    if (!summary.stopped.empty()) break;
    check.there = result.ok();
    if (result.ok()) continue;
    const std::string why = HideCredentials(result.message);
    if (result.failure == Failure::kRunFinal || result.failure == Failure::kUnreachable) {
      summary.stopped = why;
    } else {
      check.problem = why;
    }
  }
  return summary;
}

namespace {

// Why a file did not move, for the report: the reason, after the server it concerns (host
// and port) unless it names that already; a time-out or a refused login says no more.
std::string ReportedReason(const FileJob& job, const std::string& why) {
  const std::size_t scheme = job.url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::string server = job.url.substr(start, job.url.find('/', start) - start);
  return server.empty() || why.find(server) != std::string::npos ? why : server + ": " + why;
}

}  // namespace

RunSummary RunTransfers(FtpClient& client, const std::vector<FileJob>& jobs,
                        const RunOptions& options, Progress& progress,
                        const std::function<void(const std::string&)>& say) {
  Runner runner(client, options, progress, say);
  RunSummary summary;
  std::string stopReason;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const FileJob& job = jobs[i];
    if (stopReason.empty() && runner.Stopped()) stopReason = "stopped by " + runner.stopped();
    if (!stopReason.empty()) {
      runner.Say((options.direction == Direction::kGet ? "not downloaded: " : "not uploaded: ") +
                 job.name + " (" + stopReason + ")");
      ++summary.failed;
      if (options.failed) options.failed(job, ReportedReason(job, HideCredentials(stopReason)));
      continue;
    }
    progress.StartFile(i + 1, jobs.size(), job.name);
    Outcome out = options.direction == Direction::kGet ? runner.Download(job) : runner.Upload(job);
    progress.EndFile(out.last.ok());
    if (out.last.ok()) {
      ++summary.moved;
    } else {
      ++summary.failed;
      if (options.failed) {
        options.failed(job, ReportedReason(job, HideCredentials(out.last.message)));
      }
      if (runner.Stopped()) {
        stopReason = "stopped by " + runner.stopped();
      } else if (out.stopRun) {
        stopReason = "given up after " + job.name + ": " + out.last.message;
      }
    }
  }
  summary.stopped = runner.stopped();
  progress.Finish(summary.ok());
  return summary;
}

}  // namespace ql::kovftp
