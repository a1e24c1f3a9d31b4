// Showing a run's progress to the person waiting for it: a small window when there is a
// display (progress_fltk.cpp, progress_win32.cpp on Windows), lines on stderr otherwise
// (progress_stderr.cpp).
//
// Update is called for every chunk that moves, thousands of times a second on a fast
// line; implementations do their real work only every so often, so that showing the
// progress never slows the transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ql::kovftp {

class Progress {
 public:
  virtual ~Progress() = default;

  /// File number (from 1) of count begins; name is what the person knows it by.
  virtual void StartFile(std::size_t number, std::size_t count, const std::string& name) = 0;

  /// Bytes of the current file done so far, of total (0 when not known). False asks the
  /// run to stop (the person closed the window).
  virtual bool Update(std::int64_t done, std::int64_t total) = 0;

  /// The current file ended, complete or not.
  virtual void EndFile(bool ok) = 0;

  /// The run is over; ok when every file moved.
  virtual void Finish(bool ok) = 0;
};

/// Progress lines on the stream: one when a file starts and ends, and at most one per
/// interval in between.
[[nodiscard]] std::unique_ptr<Progress> MakeStreamProgress(
    std::FILE* out, bool upload, std::chrono::milliseconds interval = std::chrono::seconds(1));

/// The progress window, or nullptr when no display can be opened (or this build has no
/// window). Defined in progress_fltk.cpp, in progress_nowindow.cpp for builds without the
/// GUI toolkit, and in progress_win32.cpp on Windows.
[[nodiscard]] std::unique_ptr<Progress> MakeWindowProgress(bool upload);

/// "12.3 MiB", "512 bytes": sizes as a person reads them.
[[nodiscard]] std::string HumanSize(std::int64_t bytes);

}  // namespace ql::kovftp
