// The progress window: which file of how many, its bytes, and a bar for the whole run.
#include <algorithm>
#include <string>

#include "kovftp/fltk_x11.h"
#include "kovftp/progress.h"

namespace ql::kovftp {

namespace {

// How often the window is brought up to date while bytes flow. Enough for the eye; each
// refresh costs a round trip to the display, which the transfer should not wait for often.
constexpr std::chrono::milliseconds kRefresh{80};

class Bar final : public Fl_Widget {
 public:
  Bar(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {
    box(FL_DOWN_BOX);
    color(FL_BACKGROUND2_COLOR);
    selection_color(fl_rgb_color(0x2f, 0x6f, 0xc0));
  }

  void value(double v) {
    v = std::clamp(v, 0.0, 1.0);
    if (static_cast<int>(v * w()) != static_cast<int>(value_ * w())) redraw();
    value_ = v;
  }

 protected:
  void draw() override {
    draw_box();
    int inner = w() - Fl::box_dw(box());
    int filled = static_cast<int>(value_ * inner);
    if (filled > 0) {
      fl_rectf(x() + Fl::box_dx(box()), y() + Fl::box_dy(box()), filled, h() - Fl::box_dh(box()),
               selection_color());
    }
  }

 private:
  double value_ = 0.0;
};

class WindowProgress final : public Progress {
 public:
  explicit WindowProgress(bool upload)
      : verb_(upload ? "Uploading" : "Downloading"),
        window_(std::make_unique<Fl_Double_Window>(440, 150, "kovftp")) {
    // The window owns its widgets and deletes them with itself.
    title_ = new Fl_Box(12, 10, 416, 22);
    fileBar_ = new Bar(12, 36, 416, 18);
    fileText_ = new Fl_Box(12, 56, 416, 20);
    totalBar_ = new Bar(12, 88, 416, 18);
    totalText_ = new Fl_Box(12, 108, 416, 20);
    for (Fl_Box* box : {title_, fileText_, totalText_}) {
      box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      box->labelsize(13);
    }
    title_->labelfont(FL_HELVETICA_BOLD);
    window_->end();
    window_->callback(&WindowProgress::OnClose, this);
    window_->show();
    Fl::check();
  }

  void StartFile(std::size_t number, std::size_t count, const std::string& name) override {
    number_ = number;
    count_ = count;
    done_ = 0;
    total_ = 0;
    title_->copy_label((std::string(verb_) + " file " + std::to_string(number) + " of " +
                        std::to_string(count) + ": " + name)
                           .c_str());
    Refresh();
  }

  bool Update(std::int64_t done, std::int64_t total) override {
    done_ = done;
    total_ = total;
    Clock::time_point now = Clock::now();
    if (now - last_ >= kRefresh) Refresh();
    return !cancelled_;
  }

  void EndFile(bool ok) override {
    if (ok && total_ > 0) done_ = total_;
    ++finished_;
    Refresh();
  }

  void Finish(bool) override {
    window_->hide();
    Fl::check();
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void OnClose(Fl_Widget*, void* self) {
    // Closing the window cancels the run; it goes away once the transfer has stopped.
    auto* me = static_cast<WindowProgress*>(self);
    me->cancelled_ = true;
    me->title_->copy_label("Cancelling...");
  }

  void Refresh() {
    last_ = Clock::now();
    double file = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
    fileBar_->value(file);
    std::string amount = HumanSize(done_);
    if (total_ > 0) amount += " of " + HumanSize(total_);
    fileText_->copy_label(amount.c_str());
    double overall = count_ > 0
                         ? (static_cast<double>(finished_) + (finished_ < number_ ? file : 0.0)) /
                               static_cast<double>(count_)
                         : 0.0;
    totalBar_->value(overall);
    totalText_->copy_label(
        ("Overall: " + std::to_string(finished_) + " of " + std::to_string(count_) + " files done")
            .c_str());
    Fl::check();
  }

  const char* verb_;
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Box* title_ = nullptr;
  Bar* fileBar_ = nullptr;
  Fl_Box* fileText_ = nullptr;
  Bar* totalBar_ = nullptr;
  Fl_Box* totalText_ = nullptr;
  std::size_t number_ = 0;
  std::size_t count_ = 0;
  std::size_t finished_ = 0;
  std::int64_t done_ = 0;
  std::int64_t total_ = 0;
  bool cancelled_ = false;
  Clock::time_point last_ = Clock::now();
};

}  // namespace

std::unique_ptr<Progress> MakeWindowProgress(bool upload) {
  // FLTK ends the program when it cannot open the display, so the display is tried here
  // first and handed to FLTK when it opens.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  fl_open_display(display);
  return std::make_unique<WindowProgress>(upload);
}

}  // namespace ql::kovftp
