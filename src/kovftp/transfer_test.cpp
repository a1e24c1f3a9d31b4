// The retry, resume and .part logic against a client whose failures are scripted, with
// real files in a temporary folder. The real client and server are in kovftp_test.cpp.
#include "kovftp/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "formats/signing.h"
#include "testing/ftp_server.h"
#include "testing/sandbox.h"

namespace ql::kovftp {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// As a substr count, npos means everything left, so a default Step hands over the rest of the file
// and succeeds.
constexpr std::size_t kAll = std::string::npos;

// What one call of the client does: hand over up to `deliver` bytes from the offset it
// is asked for, then end with `failure`.
struct Step {
  std::size_t deliver = kAll;
  Failure failure = Failure::kNone;
};

// A server held in memory. Each call records its URL and takes one Step off the front of that
// URL's queue; once the queue is empty, nothing fails by script any more. To use up three
// attempts, a test has to script three failures.
class ScriptedClient final : public FtpClient {
 public:
  std::map<std::string, std::string> files;        // url -> contents on the "server"
  std::map<std::string, std::deque<Step>> script;  // url -> what the next calls do
  std::vector<std::int64_t> offsets;               // offset of every download call
  std::vector<std::string> urls;                   // url of every call
  std::string failureText = "scripted failure";
  bool inCall = false;  // a download is under way

  TransferResult Download(const std::string& url, std::int64_t offset, ByteSink& sink,
                          const ProgressFn& progress) override {
    // Set around the whole of DoDownload, so that each of its early returns clears it too. The
    // stop test reads it to tell a moment inside a download from one between two.
    inCall = true;
    TransferResult result = DoDownload(url, offset, sink, progress);
    inCall = false;
    return result;
  }

  TransferResult Size(const std::string& url, std::optional<std::int64_t>& size) override {
    urls.push_back(url);
    // A scripted failure is used up before the file is looked for; size then stays untouched, as
    // it does for a missing file.
    Step step = Next(url);
    if (step.failure != Failure::kNone) return {step.failure, failureText};
    auto it = files.find(url);
    if (it == files.end()) return {Failure::kFileFinal, "no such file"};
    size = static_cast<std::int64_t>(it->second.size());
    return {};
  }

  TransferResult Upload(const std::string& url, ByteSource& source, std::int64_t size,
                        const ProgressFn&) override {
    urls.push_back(url);
    Step step = Next(url);
    // The source is read to its end before the scripted failure is returned, so a retry that did
    // not rewind it would come up short against size and end as kFileFinal.
    std::string got;
    char buf[4096];
    while (std::size_t n = source.Read(buf, sizeof buf)) got.append(buf, n);
    if (source.failed()) return {Failure::kFileFinal, source.error()};
    if (static_cast<std::int64_t>(got.size()) != size) return {Failure::kFileFinal, "size"};
    if (step.failure != Failure::kNone) return {step.failure, failureText};
    files[url] = got;
    return {};
  }

 private:
  TransferResult DoDownload(const std::string& url, std::int64_t offset, ByteSink& sink,
                            const ProgressFn& progress) {
    offsets.push_back(offset);
    urls.push_back(url);
    Step step = Next(url);
    auto it = files.find(url);
    if (it == files.end()) return {Failure::kFileFinal, "no such file"};
    // deliver counts from offset, not from the file's start: offset 1000 with deliver 500 gives
    // bytes 1000 to 1499. An offset equal to the file's size gives no bytes; a larger one makes
    // substr throw.
    std::string data = it->second.substr(static_cast<std::size_t>(offset)).substr(0, step.deliver);
    // Two writes, as a network delivers a file in pieces.
    std::size_t half = data.size() / 2;
    if (!sink.Write(data.data(), half) || !sink.Write(data.data() + half, data.size() - half)) {
      return {Failure::kFileFinal, sink.error()};
    }
    // Progress gets the position in the whole file, so a resumed call does not count from 0 again.
    // It is asked before the scripted failure is returned, so a cancel wins over that failure.
    if (!progress(offset + static_cast<std::int64_t>(data.size()),
                  static_cast<std::int64_t>(it->second.size()))) {
      return {Failure::kRunFinal, "cancelled"};
    }
    // The bytes are already in the sink here, which is what gives the next attempt something to
    // resume from.
    if (step.failure != Failure::kNone) return {step.failure, failureText};
    return {};
  }

  Step Next(const std::string& url) {
    std::deque<Step>& steps = script[url];
    if (steps.empty()) return {};
    Step s = steps.front();
    steps.pop_front();
    return s;
  }
};

class SilentProgress final : public Progress {
 public:
  void StartFile(std::size_t, std::size_t, const std::string&) override { ++started; }
  bool Update(std::int64_t, std::int64_t) override { return true; }
  void EndFile(bool) override { ++ended; }
  void Finish(bool) override {}
  int started = 0;
  int ended = 0;
};

class TransferTest : public ::testing::Test {
 protected:
  // Puts the contents on the fake server and returns the job that fetches them; nothing is written
  // locally. For a file the server lacks, tests build the FileJob by hand.
  FileJob Job(const std::string& name, const std::string& contents) {
    std::string url = "ftp://server:21/" + name;
    client.files[url] = contents;
    return {sandbox.Path("local/" + name), url, name, std::nullopt};
  }

  RunSummary Run(const std::vector<FileJob>& jobs) {
    // Lines are appended to said, which keeps growing over several runs in one test unless the
    // test clears it.
    return RunTransfers(client, jobs, options, progress,
                        [this](const std::string& line) { said.push_back(line); });
  }

  std::string Said() const {
    std::string all;
    for (const std::string& s : said) all += s + "\n";
    return all;
  }

  ql::testing::Sandbox sandbox;
  ScriptedClient client;
  SilentProgress progress;
  RunOptions options;
  std::vector<std::string> said;

  void SetUp() override {
    options.pause = std::chrono::milliseconds(0);
    sandbox.MakeDir("local");
  }
};

TEST_F(TransferTest, ACheckAsksEveryFileAndStopsOnlyWhereNoOtherFileWouldFareBetter) {
  const FileJob a = Job("A", "aaaa");
  const FileJob b = Job("B", "bb");
  // Not in client.files, so Size answers kFileFinal. It stands between two good files to show that
  // the check goes on to B.
  const FileJob missing{sandbox.Path("local/M"), "ftp://server:21/M", "M", std::nullopt};
  struct Case {
    const char* name;
    std::vector<Step> stepsOfA;
    std::vector<bool> there;  // A, M, B
    std::string stopped;
  };
  const Case cases[] = {
      {"all asked, one missing", {}, {true, false, true}, ""},
      {"a passing failure is asked again", {{0, Failure::kTransient}}, {true, false, true}, ""},
      {"a refused login ends the check",
       {{0, Failure::kRunFinal}},
       {false, false, false},
       "scripted failure"},
      {"so does a server that cannot be reached",
       {{0, Failure::kUnreachable}},
       {false, false, false},
       "scripted failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The steps belong to A, the first file asked. The kUnreachable case has a single step, so a
    // second try would find the queue empty and see A; expecting false shows that the check ends
    // at the first such answer, where a download tries again.
    client.script[a.url] = std::deque<Step>(c.stepsOfA.begin(), c.stepsOfA.end());
    const CheckSummary check = CheckFiles(client, {a, missing, b}, options);
    ASSERT_EQ(check.files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(check.files[i].there, c.there[i]) << i;
    EXPECT_EQ(check.stopped, c.stopped);
    // False in each case: either M is missing, or the check was stopped before it found a file.
    EXPECT_EQ(check.ok(), false);
    if (c.stopped.empty()) {
      EXPECT_EQ(check.files[0].size, 4);
      EXPECT_EQ(check.files[1].problem, "no such file");
    }
  }
  // Nothing was fetched.
  EXPECT_TRUE(client.offsets.empty());
  EXPECT_FALSE(sandbox.Exists("local/A"));
}

TEST_F(TransferTest, ABrokenDownloadIsRetriedAndTheFileArrivesWhole) {
  struct Case {
    const char* name;
    bool resume;  // binary mode
    std::vector<Step> steps;
    // The offset of each attempt in order, which also fixes their number. In "resumes twice" the
    // first call delivers 1000 bytes and the second 500, so the third asks from 1500. With resume
    // off, the second call asks from 0 although 1000 bytes had come.
    std::vector<std::int64_t> offsets;
    bool arrives;
  };
  const Case cases[] = {
      {"resumes where the part file ends", true, {{1000, Failure::kTransient}}, {0, 1000}, true},
      {"resumes twice",
       true,
       {{1000, Failure::kTransient}, {500, Failure::kTransient}},
       {0, 1000, 1500},
       true},
      {"text mode starts over", false, {{1000, Failure::kTransient}}, {0, 0}, true},
      {"a refused resume starts over",
       true,
       {{1000, Failure::kTransient}, {0, Failure::kRestart}},
       {0, 1000, 0},
       true},
      {"a lost server is tried again", true, {{0, Failure::kUnreachable}}, {0, 0}, true},
      {"gives up after three attempts",
       true,
       {{10, Failure::kTransient}, {10, Failure::kTransient}, {10, Failure::kTransient}},
       {0, 10, 20},
       false},
      {"a final failure is not retried", true, {{1000, Failure::kFileFinal}}, {0}, false},
  };
  const std::string contents = testing::TestBytes(5000, 7);
  // With the digest asked for, which must cover the whole file however often the download
  // went on or started over. (The other tests run without it.)
  std::vector<std::string> digests;
  options.arrived = [&](const FileJob& job, const std::string& sha256, std::int64_t size) {
    digests.push_back(job.local + " " + sha256 + " " + std::to_string(size));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.offsets.clear();
    digests.clear();
    options.resume = c.resume;
    FileJob job = Job("FILE.BIN", contents);
    client.script[job.url].assign(c.steps.begin(), c.steps.end());
    // An earlier case may have left the finished file, and the cases that must not arrive would
    // then fail on it.
    std::remove(job.local.c_str());

    RunSummary summary = Run({job});

    EXPECT_THAT(client.offsets, ElementsAreArray(c.offsets));
    EXPECT_EQ(summary.ok(), c.arrives);
    // Holds for success and failure alike: once the attempts are over, the part file is gone. A
    // stop request is different, as its own test shows.
    EXPECT_FALSE(sandbox.Exists("local/FILE.BIN.part")) << "part file left behind";
    if (c.arrives) {
      EXPECT_EQ(sandbox.Read("local/FILE.BIN"), contents);
      // A single expected line also shows that arrived ran once for the file, not once per
      // attempt.
      EXPECT_THAT(digests, ElementsAreArray({job.local + " " + Sha256Hex(contents) + " 5000"}));
    } else {
      EXPECT_FALSE(sandbox.Exists("local/FILE.BIN"));
      EXPECT_THAT(Said(), HasSubstr("cannot download FILE.BIN"));
      EXPECT_THAT(digests, ::testing::IsEmpty());
    }
  }
}

TEST_F(TransferTest, AnOldLocalFileIsReplacedOnlyByACompleteDownload) {
  FileJob job = Job("A.EXE", testing::TestBytes(3000, 1));
  sandbox.Write("local/A.EXE", "old version");
  // One failure for each of the three attempts: the first run fails and uses up the queue, so the
  // second run meets no failure.
  client.script[job.url] = {
      {100, Failure::kTransient}, {100, Failure::kTransient}, {100, Failure::kTransient}};
  EXPECT_FALSE(Run({job}).ok());
  EXPECT_EQ(sandbox.Read("local/A.EXE"), "old version");

  EXPECT_TRUE(Run({job}).ok());
  EXPECT_EQ(sandbox.Read("local/A.EXE"), client.files[job.url]);
}

TEST_F(TransferTest, APartFileFromAnEarlierRunIsNotBuiltOn) {
  FileJob job = Job("A.EXE", testing::TestBytes(3000, 2));
  sandbox.Write("local/A.EXE.part", std::string(1000, 'x'));
  EXPECT_TRUE(Run({job}).ok());
  // Had the 1000 bytes of x been built on, the first offset would be 1000.
  EXPECT_THAT(client.offsets, ElementsAreArray({std::int64_t{0}}));
  EXPECT_EQ(sandbox.Read("local/A.EXE"), client.files[job.url]);
}

TEST_F(TransferTest, AFileThatCannotBeHadDoesNotStopTheOthers) {
  FileJob missing{sandbox.Path("local/GONE.EXE"), "ftp://server:21/GONE.EXE", "GONE.EXE",
                  std::nullopt};
  FileJob present = Job("HERE.EXE", "here");
  RunSummary summary = Run({missing, present});
  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_FALSE(sandbox.Exists("local/GONE.EXE"));
  EXPECT_FALSE(sandbox.Exists("local/GONE.EXE.part"));
  EXPECT_EQ(sandbox.Read("local/HERE.EXE"), "here");
  EXPECT_THAT(Said(), HasSubstr("GONE.EXE"));
  EXPECT_THAT(Said(), HasSubstr("no such file"));
}

TEST_F(TransferTest, AFileStopsTheMomentItPassesItsLimitAndLeavesNothing) {
  FileJob big = Job("BIG.MANIFEST", std::string(5000, 'm'));
  // The fake writes the 5000 bytes as 2500 and 2500: the first piece fits under 4999, the second
  // would pass it. The limit itself is allowed, as the file of exactly 5000 shows.
  big.maxSize = 4999;
  FileJob exact = Job("EXACT.MANIFEST", std::string(5000, 'e'));
  exact.maxSize = 5000;
  RunSummary summary = Run({big, exact});
  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(summary.failed, 1u);
  // Not a byte past the limit reached the disk, and nothing of the file is kept.
  EXPECT_FALSE(sandbox.Exists("local/BIG.MANIFEST"));
  EXPECT_FALSE(sandbox.Exists("local/BIG.MANIFEST.part"));
  EXPECT_THAT(Said(), HasSubstr("the 4999 bytes allowed for it"));
  EXPECT_EQ(sandbox.Read("local/EXACT.MANIFEST"), std::string(5000, 'e'));
}

TEST_F(TransferTest, MissingLocalFoldersAreMade) {
  FileJob job = Job("A.EXE", "a");
  // SetUp makes only local, so two levels of folders are missing here.
  job.local = sandbox.Path("local/20261212/sub/A.EXE");
  EXPECT_TRUE(Run({job}).ok());
  EXPECT_EQ(sandbox.Read("local/20261212/sub/A.EXE"), "a");
}

TEST_F(TransferTest, AServerThatStaysUnreachableEndsTheRunAfterTheFirstFile) {
  std::vector<FileJob> jobs = {Job("A", "a"), Job("B", "b"), Job("C", "c")};
  // These use up A's three attempts. B and C would arrive if they were asked for, so they count as
  // failed only because the run has ended.
  client.script[jobs[0].url] = {
      {0, Failure::kUnreachable}, {0, Failure::kUnreachable}, {0, Failure::kUnreachable}};
  RunSummary summary = Run(jobs);
  EXPECT_EQ(summary.failed, 3u);
  EXPECT_EQ(client.urls.size(), 3u) << "only the first file is tried, three times";
  EXPECT_THAT(Said(), HasSubstr("not downloaded: B"));
  EXPECT_THAT(Said(), HasSubstr("not downloaded: C"));
  // StartFile comes once per file, not once per attempt, and not at all for the files skipped.
  EXPECT_EQ(progress.started, 1);
  EXPECT_EQ(progress.ended, 1);
}

TEST_F(TransferTest, MessagesNeverShowThePassword) {
  // The password comes in through the failure text, so the masking has to reach text that the
  // client reports.
  client.failureText = "server said: PASS Hunter-2-xyz refused";
  FileJob job = Job("A", "a");
  client.script[job.url] = {{0, Failure::kRunFinal}};
  EXPECT_FALSE(Run({job, Job("B", "b")}).ok());
  EXPECT_THAT(Said(), HasSubstr("PASS ****"));
  EXPECT_THAT(Said(), Not(HasSubstr("Hunter-2-xyz")));
}

TEST_F(TransferTest, UploadsAreRetriedFromTheStartAndAMissingLocalFileFailsAlone) {
  options.direction = Direction::kPut;
  std::string contents = testing::TestBytes(20000, 3);
  FileJob up{sandbox.Write("local/UP.BIN", contents), "ftp://server:21/UP.BIN", "UP.BIN",
             std::nullopt};
  FileJob missing{sandbox.Path("local/NONE.BIN"), "ftp://server:21/NONE.BIN", "NONE.BIN",
                  std::nullopt};
  // The first upload is read whole and then fails. The 20000 bytes fill the fake's 4096-byte
  // buffer more than four times, so the retry has to rewind a source that was read in several
  // pieces.
  client.script[up.url] = {{kAll, Failure::kTransient}};

  RunSummary summary = Run({missing, up});

  EXPECT_EQ(summary.moved, 1u);
  EXPECT_EQ(client.files[up.url], contents);
  // Both calls are for UP.BIN: the missing local file is found out before the client is called.
  EXPECT_THAT(client.urls, ElementsAreArray({up.url, up.url}));
  EXPECT_THAT(Said(), HasSubstr("cannot upload " + missing.local));
}

TEST_F(TransferTest, AStopRequestEndsTheRunAndKeepsWhatArrived) {
  struct Case {
    const char* name;
    // Picks the moment from the client's state: inCall is true only inside Download, and one
    // recorded URL with inCall false means that the first attempt is over.
    std::function<bool(const ScriptedClient&)> stopNow;
    std::size_t calls;                      // of the client
    std::optional<std::size_t> partLength;  // of A.BIN.part; nullopt: none
  };
  const Case cases[] = {
      {"before the first file", [](const ScriptedClient&) { return true; }, 0, std::nullopt},
      {"while a file moves", [](const ScriptedClient& c) { return c.inCall; }, 1, 1000},
      {"between two attempts",
       [](const ScriptedClient& c) { return !c.inCall && c.urls.size() == 1; }, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.urls.clear();
    std::vector<FileJob> jobs = {Job("A.BIN", testing::TestBytes(5000, 4)), Job("B.BIN", "b")};
    // Delivers 1000 of the 5000 bytes and then fails in a way that is retried, which opens the gap
    // between two attempts that the third case needs.
    client.script[jobs[0].url] = {{1000, Failure::kTransient}};
    // A stop leaves A.BIN.part behind, so the one from the case before has to go first.
    std::remove((jobs[0].local + ".part").c_str());
    // Refers to c, which lives only for this pass of the loop; each pass sets a new function
    // before it calls Run.
    options.stopRequest = [&] { return c.stopNow(client) ? std::string("SIGTERM") : ""; };
    said.clear();

    RunSummary summary = Run(jobs);

    EXPECT_EQ(summary.failed, 2u);
    EXPECT_EQ(summary.stopped, "SIGTERM");
    EXPECT_EQ(client.urls.size(), c.calls);
    EXPECT_FALSE(sandbox.Exists("local/A.BIN"));
    EXPECT_FALSE(sandbox.Exists("local/B.BIN"));
    if (c.partLength) {
      // Unlike a download that ran out of attempts, a stopped one keeps its part file, here the
      // first 1000 bytes as the server has them.
      EXPECT_EQ(sandbox.Read("local/A.BIN.part"), client.files[jobs[0].url].substr(0, 1000));
      EXPECT_THAT(Said(), HasSubstr("A.BIN: stopped by SIGTERM; the partial file"));
    } else {
      EXPECT_FALSE(sandbox.Exists("local/A.BIN.part"));
    }
    EXPECT_THAT(Said(), HasSubstr("not downloaded: B.BIN (stopped by SIGTERM)"));
  }
}

// A file's pace as PaceWatch sees it: events at seconds from the file's start, and what
// Check must say at given moments.
struct PaceStep {
  double at;
  enum Kind { kAttempt, kMoved, kCheck } kind;
  std::int64_t bytes;  // the attempt's offset, or the file's bytes done
  Pace expected = Pace::kGood;
};

// Progress calls once a second from `from` to `to`, at rate bytes a second from done on.
std::vector<PaceStep> Flow(int from, int to, std::int64_t rate, std::int64_t done = 0) {
  std::vector<PaceStep> steps;
  for (int t = from; t <= to; ++t) {
    // Both ends are included, and the first call already reports done: Flow(101, 200, 2, 10000000)
    // gives 10000000 at 101 s and 10000198 at 200 s.
    steps.push_back({static_cast<double>(t), PaceStep::kMoved, done + rate * (t - from)});
  }
  return steps;
}

// Strings the parts together without ordering them by time; the test sorts them, so a check may be
// written after the flow it falls into.
std::vector<PaceStep> Join(std::vector<std::vector<PaceStep>> parts) {
  std::vector<PaceStep> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

PaceStep CheckAt(double at, Pace expected) {
  return {at, PaceStep::kCheck, 0, expected};
}

TEST(PaceWatchTest, BreaksOffStallsAndGivesUpOnFilesThatStaySlow) {
  using std::chrono::seconds;
  // A stall is 30 s without bytes; the rate is 1024 bytes a second over a window of 60 s, which
  // makes 61440 bytes. A trickle is therefore still good at 59 s and too slow at 60 s, when the
  // first window is full.
  const PaceLimits standard{seconds(30), 1024, seconds(60)};
  struct Case {
    const char* name;
    PaceLimits limits;
    std::vector<PaceStep> steps;
  };
  // In the restart case 40000 and 30000 bytes add up to 70000, above 61440, while the position
  // 30000 alone would fall short. In the case that starts fast, a sixteenth of 60 s is 3.75 s, so
  // at 165 s the window reaches back to 101.25 s at the earliest, after the last big jump at 101
  // s. With nothing moved for 60 s both limits are broken, and kTooSlow wins over kStalled.
  const Case cases[] = {
      {"nothing ever moves",
       standard,
       {CheckAt(29, Pace::kGood), CheckAt(30, Pace::kStalled), CheckAt(60, Pace::kTooSlow)}},
      {"a steady 2 KiB a second", standard,
       Join({Flow(1, 300, 2048), {CheckAt(300, Pace::kGood)}})},
      {"a trickle of 2 bytes a second", standard,
       Join({Flow(1, 70, 2), {CheckAt(59, Pace::kGood), CheckAt(60, Pace::kTooSlow)}})},
      // The window's start is known to within a sixteenth of it, which errs towards going on.
      {"fast, then a trickle", standard,
       Join({Flow(1, 100, 100000),
             Flow(101, 200, 2, 10000000),
             {CheckAt(159, Pace::kGood), CheckAt(165, Pace::kTooSlow)}})},
      {"a new attempt gives a stall its time again, but the window goes on",
       standard,
       {CheckAt(30, Pace::kStalled),
        {31, PaceStep::kAttempt, 0},
        CheckAt(50, Pace::kGood),
        CheckAt(60, Pace::kTooSlow)}},
      {"what a restart fetches again counts",
       standard,
       {{10, PaceStep::kMoved, 40000},
        {20, PaceStep::kAttempt, 0},
        {50, PaceStep::kMoved, 30000},
        CheckAt(60, Pace::kGood)}},
      {"FTPMinRateBytes=0 checks no rate",
       {seconds(30), 0, seconds(60)},
       Join({Flow(1, 600, 2), {CheckAt(600, Pace::kGood)}})},
  };
  // Each time handed to the watch is this point plus scripted seconds, so the case of 600 s needs
  // no waiting.
  const PaceWatch::Clock::time_point start{};
  auto at = [&](double s) {
    return start +
           std::chrono::duration_cast<PaceWatch::Clock::duration>(std::chrono::duration<double>(s));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaceWatch pace(c.limits, start);
    pace.StartAttempt(0, start);
    // A copy, since the cases are const and must be put in time order: CheckAt(59) is written
    // after a flow that runs to 70 s.
    std::vector<PaceStep> steps = c.steps;
    // Checks come after the events of the same moment.
    std::stable_sort(steps.begin(), steps.end(), [](const PaceStep& a, const PaceStep& b) {
      // Two events of one moment that are not checks compare as equal, and the stable sort keeps
      // them as written.
      return a.at < b.at ||
             (a.at == b.at && a.kind != PaceStep::kCheck && b.kind == PaceStep::kCheck);
    });
    for (const PaceStep& step : steps) {
      if (step.kind == PaceStep::kAttempt) pace.StartAttempt(step.bytes, at(step.at));
      if (step.kind == PaceStep::kMoved) pace.Moved(step.bytes, at(step.at));
      if (step.kind == PaceStep::kCheck) {
        // The message is built only when the comparison fails, so a step that passes calls Check
        // just once.
        EXPECT_EQ(pace.Check(at(step.at)), step.expected)
            << "at " << step.at << " s: " << pace.Describe(pace.Check(at(step.at)), at(step.at));
      }
    }
  }
}

TEST(StreamProgressTest, WritesALineWhenAFileStartsAndEndsAndFewInBetween) {
  ql::testing::Sandbox sandbox;
  std::string path = sandbox.Path("progress.txt");
  // Binary, so that the file holds the lines as written, also where text mode adds CRs.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  {
    // The inner block destroys the progress object before the stream it writes to is closed. With
    // an interval of an hour, the 100000 updates below must not add a line.
    std::unique_ptr<Progress> progress = MakeStreamProgress(out, false, std::chrono::hours(1));
    progress->StartFile(2, 7, "QLADMIN32.EXE");
    for (int i = 1; i <= 100000; ++i) EXPECT_TRUE(progress->Update(i * 100LL, 10000000));
    progress->EndFile(true);
  }
  // Closing writes out what is still buffered, so it has to come before the file is read.
  std::fclose(out);
  // 10000000 bytes divided by 1048576 is 9.54, shown as 9.5 MiB.
  EXPECT_EQ(sandbox.Read("progress.txt"),
            "kovftp: [2/7] QLADMIN32.EXE downloading\n"
            "kovftp: [2/7] QLADMIN32.EXE done, 9.5 MiB\n");
}

}  // namespace
}  // namespace ql::kovftp
