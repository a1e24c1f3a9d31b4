/*
 * Reports a transfer as plain text lines on a stdio stream: one when a file starts, more while its
 * bytes flow, one when it ends. StartFile builds the head that the later lines repeat and resets
 * the counts, so it has to come before Update and EndFile. Update returns true on both of its
 * paths, so this kind of progress does not stop a run.
 */
#include <cinttypes>

#include "kovftp/progress.h"

namespace ql::kovftp {

// Divides by 1024 until the value drops below 1024 or the units run out: 1536 gives "1.5 KiB", and
// 2048 TiB stays "2048.0 TiB".
std::string HumanSize(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

namespace {

class StreamProgress final : public Progress {
 public:
  StreamProgress(std::FILE* out, bool upload, std::chrono::milliseconds interval)
      : out_(out), verb_(upload ? "uploading" : "downloading"), interval_(interval) {}

  void StartFile(std::size_t number, std::size_t count, const std::string& name) override {
    char head[64];
    std::snprintf(head, sizeof head, "[%zu/%zu] ", number, count);
    head_ = head + name;
    done_ = 0;
    total_ = 0;
    printed_ = 0;
    last_ = Clock::now();
    std::fprintf(out_, "kovftp: %s %s\n", head_.c_str(), verb_);
    std::fflush(out_);
  }

  bool Update(std::int64_t done, std::int64_t total) override {
    done_ = done;
    total_ = total;
    Clock::time_point now = Clock::now();
    // A line needs both a full interval since the last one and a changed count, so a stalled
    // transfer does not repeat itself.
    if (now - last_ < interval_ || done == printed_) return true;
    last_ = now;
    printed_ = done;
    std::fprintf(out_, "kovftp: %s %s\n", head_.c_str(), Amount().c_str());
    std::fflush(out_);
    return true;
  }

  void EndFile(bool ok) override {
    std::fprintf(out_, "kovftp: %s %s, %s\n", head_.c_str(), ok ? "done" : "FAILED",
                 HumanSize(done_).c_str());
    std::fflush(out_);
  }

  void Finish(bool) override {}

 private:
  using Clock = std::chrono::steady_clock;

  std::string Amount() const {
    // A total of zero or less counts as unknown, which also keeps the division below from dividing
    // by zero. The percentage is cut, not rounded: 999 of 1000 shows 99%.
    if (total_ <= 0) return HumanSize(done_);
    return HumanSize(done_) + " of " + HumanSize(total_) + " (" +
           std::to_string(done_ * 100 / total_) + "%)";
  }

  std::FILE* out_;
  const char* verb_;
  std::chrono::milliseconds interval_;
  std::string head_;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  std::int64_t printed_ = 0;
  Clock::time_point last_;
};

}  // namespace

std::unique_ptr<Progress> MakeStreamProgress(std::FILE* out, bool upload,
                                             std::chrono::milliseconds interval) {
  return std::make_unique<StreamProgress>(out, upload, interval);
}

}  // namespace ql::kovftp
