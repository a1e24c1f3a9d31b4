// When a transfer is too slow to go on with. A file is watched across all its attempts, so
// that retrying does not stretch the limits: an attempt is broken off when nothing has moved
// for the stall limit (the next one resumes), and the file fails, with no further attempt,
// when over the rate window it has moved less than the minimum rate asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace ql::kovftp {

struct PaceLimits {
  std::chrono::seconds stall{30};          // nothing moving this long ends an attempt
  std::int64_t minRateBytes = 1024;        // bytes a second a file must keep up; 0: no check
  std::chrono::seconds minRateWindow{60};  // over this long
};

enum class Pace {
  kGood,
  kStalled,  // nothing has moved for the stall limit: this attempt is not worth waiting for
  kTooSlow,  // below the minimum rate over the window: the file is not worth trying again
};

/// One file's pace, told the time by its caller (steady_clock time points), so that it can
/// be checked against any sequence of events.
class PaceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  PaceWatch(const PaceLimits& limits, Clock::time_point start);

  /// An attempt begins at byte offset of the file (0 for a restart and for uploads).
  void StartAttempt(std::int64_t offset, Clock::time_point now);

  /// The attempt has got to byte done of the file by now.
  void Moved(std::int64_t done, Clock::time_point now);

  /// Whether to go on; kTooSlow wins when both limits are passed.
  [[nodiscard]] Pace Check(Clock::time_point now) const;

  /// Why Check said what it said, for a message: "nothing moved for 30 s".
  [[nodiscard]] std::string Describe(Pace pace, Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t moved;  // bytes moved by then over all attempts
  };

  /// The bytes moved from the start of the window ending at now.
  [[nodiscard]] std::int64_t MovedInWindow(Clock::time_point now) const;

  PaceLimits limits_;
  Clock::time_point start_;
  Clock::time_point lastMove_;  // when the current attempt began or last moved a byte
  std::int64_t lastDone_ = 0;
  std::int64_t moved_ = 0;
  std::deque<Sample> samples_;  // oldest first; the first is at or before the window's start
};

}  // namespace ql::kovftp
