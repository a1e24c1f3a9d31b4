/*
 * Keeps the counts behind a progress window and decides when it is redrawn. StartFile, Update and
 * EndFile store what the transfer reports, and Refresh turns it into fractions and texts for the
 * derived class before pumping its messages.
 */
#include "kovftp/progress_window.h"

namespace ql::kovftp {

void ProgressWindow::StartFile(std::size_t number, std::size_t count, const std::string& name) {
  number_ = number;
  count_ = count;
  done_ = 0;
  total_ = 0;
  if (!cancelled_) {
    ShowTitle(std::string(verb_) + " file " + std::to_string(number) + " of " +
              std::to_string(count) + ": " + name);
  }
  Refresh();
}

bool ProgressWindow::Update(std::int64_t done, std::int64_t total) {
  done_ = done;
  total_ = total;
  if (Clock::now() - last_ >= kRefresh) Refresh();
  // Read after Refresh, because its Pump may have run Cancel just now.
  return !cancelled_;
}

void ProgressWindow::EndFile(bool ok) {
  if (ok && total_ > 0) done_ = total_;
  ++finished_;
  Refresh();
}

void ProgressWindow::Cancel() {
  cancelled_ = true;
  ShowTitle("Cancelling...");
}

void ProgressWindow::Refresh() {
  last_ = Clock::now();
  const double file = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
  std::string amount = HumanSize(done_);
  if (total_ > 0) amount += " of " + HumanSize(total_);
  ShowFile(file, amount);
  // The current file adds its fraction until EndFile counts it as finished. Halfway through file 3
  // of 4, with two finished, this is (2 + 0.5) / 4 = 0.625.
  const double overall =
      count_ > 0 ? (static_cast<double>(finished_) + (finished_ < number_ ? file : 0.0)) /
                       static_cast<double>(count_)
                 : 0.0;
  ShowOverall(overall, "Overall: " + std::to_string(finished_) + " of " + std::to_string(count_) +
                           " files done");
  Pump();
}

}  // namespace ql::kovftp
