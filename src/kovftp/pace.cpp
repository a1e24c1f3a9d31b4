#include "kovftp/pace.h"

#include <algorithm>

namespace ql::kovftp {

namespace {

using std::chrono::milliseconds;

// A sample is taken at most every sixteenth of the window: the window's start is then known
// to within that (the error is towards going on), and a window holds few samples.
milliseconds SampleStep(std::chrono::seconds window) {
  return std::max(milliseconds(10), std::chrono::duration_cast<milliseconds>(window) / 16);
}

long long Seconds(PaceWatch::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

PaceWatch::PaceWatch(const PaceLimits& limits, Clock::time_point start)
    : limits_(limits), start_(start), lastMove_(start) {
  samples_.push_back({start, 0});
}

void PaceWatch::StartAttempt(std::int64_t offset, Clock::time_point now) {
  lastDone_ = offset;
  lastMove_ = now;
}

void PaceWatch::Moved(std::int64_t done, Clock::time_point now) {
  if (done > lastDone_) {
    moved_ += done - lastDone_;
    lastDone_ = done;
    lastMove_ = now;
  }
  if (now - samples_.back().at >= SampleStep(limits_.minRateWindow)) {
    samples_.push_back({now, moved_});
  }
  // Only the newest sample at or before the window's start is of any further use.
  const Clock::time_point windowStart = now - limits_.minRateWindow;
  while (samples_.size() > 1 && samples_[1].at <= windowStart) samples_.pop_front();
}

std::int64_t PaceWatch::MovedInWindow(Clock::time_point now) const {
  const Clock::time_point windowStart = now - limits_.minRateWindow;
  std::int64_t before = samples_.front().moved;
  for (const Sample& s : samples_) {
    if (s.at > windowStart) break;
    before = s.moved;
  }
  return moved_ - before;
}

Pace PaceWatch::Check(Clock::time_point now) const {
  if (limits_.minRateBytes > 0 && now - start_ >= limits_.minRateWindow &&
      MovedInWindow(now) < limits_.minRateBytes * limits_.minRateWindow.count()) {
    return Pace::kTooSlow;
  }
  if (now - lastMove_ >= limits_.stall) return Pace::kStalled;
  return Pace::kGood;
}

std::string PaceWatch::Describe(Pace pace, Clock::time_point now) const {
  switch (pace) {
    case Pace::kStalled:
      return "nothing moved for " + std::to_string(Seconds(now - lastMove_)) +
             " s (FTPStallSeconds=" + std::to_string(limits_.stall.count()) + ")";
    case Pace::kTooSlow:
      return "too slow: " + std::to_string(MovedInWindow(now)) + " bytes in the last " +
             std::to_string(limits_.minRateWindow.count()) + " s, less than " +
             std::to_string(limits_.minRateBytes) + " bytes a second (FTPMinRateBytes, " +
             "FTPMinRateSeconds)";
    case Pace::kGood:
      break;
  }
  return "going well";
}

}  // namespace ql::kovftp
