// The progress window on FLTK.
#include <algorithm>
#include <string>

#include "kovftp/fltk_x11.h"
#include "kovftp/progress_window.h"

namespace ql::kovftp {

namespace {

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

class WindowProgress final : public ProgressWindow {
 public:
  explicit WindowProgress(bool upload)
      : ProgressWindow(upload), window_(std::make_unique<Fl_Double_Window>(440, 150, "kovftp")) {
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

  void Finish(bool) override {
    window_->hide();
    Fl::check();
  }

 private:
  static void OnClose(Fl_Widget*, void* self) {
    // Closing the window cancels the run; it goes away once the transfer has stopped.
    static_cast<WindowProgress*>(self)->Cancel();
  }

  void ShowTitle(const std::string& text) override { title_->copy_label(text.c_str()); }

  void ShowFile(double fraction, const std::string& text) override {
    fileBar_->value(fraction);
    fileText_->copy_label(text.c_str());
  }

  void ShowOverall(double fraction, const std::string& text) override {
    totalBar_->value(fraction);
    totalText_->copy_label(text.c_str());
  }

  void Pump() override { Fl::check(); }

  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Box* title_ = nullptr;
  Bar* fileBar_ = nullptr;
  Fl_Box* fileText_ = nullptr;
  Bar* totalBar_ = nullptr;
  Fl_Box* totalText_ = nullptr;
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
