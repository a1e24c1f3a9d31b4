// What a progress window shows, whichever toolkit draws it (progress_fltk.cpp,
// progress_win32.cpp): the file of how many and its name, the file's bytes and bar, and a bar
// for the whole run. The transfer runs on the window's thread, so the window is brought up to
// date, and handles what has come for it, at most every kRefresh while bytes flow and
// whenever a file starts or ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kovftp/progress.h"

namespace ql::kovftp {

class ProgressWindow : public Progress {
 public:
  /// Often enough for the eye; each refresh repaints, which the transfer should not wait for
  /// often.
  static constexpr std::chrono::milliseconds kRefresh{80};

  explicit ProgressWindow(bool upload) : verb_(upload ? "Uploading" : "Downloading") {}

  void StartFile(std::size_t number, std::size_t count, const std::string& name) override;
  bool Update(std::int64_t done, std::int64_t total) override;
  void EndFile(bool ok) override;

 protected:
  /// The person closed the window: the run stops, and the window says so until it goes.
  void Cancel();

  virtual void ShowTitle(const std::string& text) = 0;
  /// A bar's fraction (0 to 1) and the text under it.
  virtual void ShowFile(double fraction, const std::string& text) = 0;
  virtual void ShowOverall(double fraction, const std::string& text) = 0;
  /// Handles what has come for the window: paints, the close box, moves.
  virtual void Pump() = 0;

 private:
  using Clock = std::chrono::steady_clock;

  void Refresh();

  const char* verb_;
  std::size_t number_ = 0;
  std::size_t count_ = 0;
  std::size_t finished_ = 0;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  bool cancelled_ = false;
  Clock::time_point last_ = Clock::now();
};

}  // namespace ql::kovftp
