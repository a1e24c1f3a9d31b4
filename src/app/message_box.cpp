/*
 * Builds and runs the modal message box by hand from FLTK widgets. ShowMessageBox measures the
 * text, sizes a window around it, then spins its own event loop until the window is hidden.
 * Callbacks and DismissMessageBoxes end a box by storing an answer and hiding its window; the loop
 * notices, and ShowMessageBox alone destroys the window. Boxes can nest, because an event handled
 * in one box's loop may open another, so the open ones are listed in g_openBoxes.
 */
#include "app/message_box.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/dialog_style.h"
#include "toolkit/fltk.h"

namespace ql {

namespace {

// Pixel measures of a system dialog of the kind the program's users know.
constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kIconGap = 12;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonGap = 6;

// Remembered so that a box opened while the program is busy starts with the hourglass too.
bool g_busy = false;

// The text of the box. It is data, not a widget label: FLTK would read '@' as a symbol in a
// label, and '&' must never become an access key here.
class MessageText final : public Fl_Widget {
 public:
  MessageText(int x, int y, int w, int h, std::string text, bool wrap)
      : Fl_Widget(x, y, w, h), text_(std::move(text)), wrap_(wrap) {}

  void draw() override {
    fl_font(kFont, kFontSize);
    fl_color(FL_FOREGROUND_COLOR);
    Fl_Align align = FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE;
    if (wrap_) {
      align |= FL_ALIGN_WRAP;
    }
    // Font and wrapping must match those ShowMessageBox measured with, or the text would outgrow
    // the widget. The final 0 turns '@' symbols off.
    fl_draw(text_.c_str(), x(), y(), w(), h(), align, nullptr, 0);
  }

 private:
  std::string text_;
  bool wrap_;
};

class MessageIcon final : public Fl_Widget {
 public:
  MessageIcon(int x, int y, MsgIcon icon) : Fl_Widget(x, y, kIconSize, kIconSize), icon_(icon) {}

  void draw() override {
    const int X = x();
    const int Y = y();
    switch (icon_) {
      case MsgIcon::kNone:
        break;
      case MsgIcon::kError:
        Disc(X, Y, fl_rgb_color(204, 0, 0), fl_rgb_color(128, 0, 0));
        fl_color(FL_WHITE);
        fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
        fl_line(X + 10, Y + 10, X + 21, Y + 21);
        fl_line(X + 21, Y + 10, X + 10, Y + 21);
        // The line style outlasts this call, so the default is put back before anything else
        // draws.
        fl_line_style(0);
        break;
      case MsgIcon::kExclamation:
        fl_color(fl_rgb_color(255, 208, 0));
        fl_polygon(X + 16, Y + 1, X + 31, Y + 29, X + 1, Y + 29);
        fl_color(fl_rgb_color(96, 72, 0));
        fl_loop(X + 16, Y + 1, X + 31, Y + 29, X + 1, Y + 29);
        // Lower than centre: the triangle is wider near its base.
        Glyph(X, Y + 4, "!", FL_HELVETICA_BOLD, 18, FL_BLACK);
        break;
      case MsgIcon::kQuestion:
        Disc(X, Y, fl_rgb_color(0, 80, 200), fl_rgb_color(0, 40, 120));
        Glyph(X, Y, "?", FL_HELVETICA_BOLD, 22, FL_WHITE);
        break;
      case MsgIcon::kInformation:
        Disc(X, Y, fl_rgb_color(0, 80, 200), fl_rgb_color(0, 40, 120));
        Glyph(X, Y, "i", FL_TIMES_BOLD, 24, FL_WHITE);
        break;
    }
  }

 private:
  static void Disc(int X, int Y, Fl_Color fill, Fl_Color rim) {
    fl_color(fill);
    fl_pie(X, Y, kIconSize, kIconSize, 0, 360);
    fl_color(rim);
    fl_arc(X, Y, kIconSize, kIconSize, 0, 360);
  }

  static void Glyph(int X, int Y, const char* text, Fl_Font font, Fl_Fontsize size,
                    Fl_Color color) {
    fl_font(font, size);
    fl_color(color);
    fl_draw(text, X, Y, kIconSize, kIconSize, FL_ALIGN_CENTER, nullptr, 0);
  }

  MsgIcon icon_;
};

// Lives on the stack of ShowMessageBox; the list and the callbacks hold plain pointers to it,
// valid only until that call returns.
struct OpenBox {
  Fl_Double_Window* window = nullptr;
  MsgAnswer answer = MsgAnswer::kOk;
  MsgAnswer closeAnswer = MsgAnswer::kOk;
};

std::vector<OpenBox*> g_openBoxes;

// Only hides the window, since this can run inside a callback of one of its own widgets; deletion
// waits for the loop in ShowMessageBox.
void Answer(OpenBox& box, MsgAnswer answer) {
  box.answer = answer;
  box.window->hide();
}

struct ButtonBinding {
  OpenBox* box;
  MsgAnswer answer;
};

void OnButton(Fl_Widget*, void* data) {
  auto* binding = static_cast<ButtonBinding*>(data);
  Answer(*binding->box, binding->answer);
}

void OnWindowClose(Fl_Widget*, void* data) {
  auto* box = static_cast<OpenBox*>(data);
  Answer(*box, box->closeAnswer);
}

}  // namespace

MsgAnswer ShowMessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                         const std::string& title) {
  // Measuring text needs an open display, and this box may be the first thing shown.
  fl_open_display();

  struct Choice {
    const char* caption;
    MsgAnswer answer;
  };
  // Order matters: the first choice gets the focus, the last is the answer when the box is closed.
  std::vector<Choice> choices;
  if (buttons == MsgButtons::kRetryCancel) {
    choices = {{"Retry", MsgAnswer::kRetry}, {"Cancel", MsgAnswer::kCancel}};
  } else {
    choices = {{"OK", MsgAnswer::kOk}};
  }

  const std::string lines = PlainLines(text);
  fl_font(kFont, kFontSize);
  // Long lines wrap at a fair part of the screen, as a system dialog does.
  const int maxTextWidth = std::max(200, Fl::w() * 5 / 8);
  int textWidth = 0;
  int textHeight = 0;
  // A width of 0 going in asks for no wrapping, so this yields the natural width. On a screen 1920
  // pixels wide the limit is 1200: a 1500-pixel line wraps, a 900-pixel one stays whole.
  fl_measure(lines.c_str(), textWidth, textHeight, 0);
  const bool wrap = textWidth > maxTextWidth;
  if (wrap) {
    textWidth = maxTextWidth;
    textHeight = 0;
    fl_measure(lines.c_str(), textWidth, textHeight, 0);
    // fl_measure rounds the widest line; two pixels of slack keep the breaks it found.
    textWidth = std::min(textWidth + 2, maxTextWidth);
  }
  // Empty text still gets one line's height. This must come before the font changes for the title,
  // as fl_height() reads the current font.
  textHeight = std::max(textHeight, fl_height());

  const bool hasIcon = icon != MsgIcon::kNone;
  const int textLeft = kMargin + (hasIcon ? kIconSize + kIconGap : 0);
  const int bodyHeight = std::max(textHeight, hasIcon ? kIconSize : 0);
  const int buttonsWidth = static_cast<int>(choices.size()) * kButtonWidth +
                           (static_cast<int>(choices.size()) - 1) * kButtonGap;
  // Wide enough for the title in a typical title bar font, with room for its buttons.
  fl_font(kFont, 12);
  const int titleWidth = static_cast<int>(fl_width(title.c_str())) + 80;

  const int width = std::min(
      std::max({textLeft + textWidth + kMargin, buttonsWidth + 2 * kMargin, titleWidth}), Fl::w());
  // With an icon and one short line: 12 + 32 + 12 + 23 + 12 = 91 pixels.
  const int height = kMargin + bodyHeight + kMargin + kButtonHeight + kMargin;

  OpenBox box;
  box.closeAnswer = choices.back().answer;
  std::vector<ButtonBinding> bindings;
  // The buttons keep addresses of these elements; without the reserve, a growing vector would move
  // them and leave the first button's pointer dangling.
  bindings.reserve(choices.size());

  // Constructing the window makes it the current group: widgets created up to end() become its
  // children and are deleted with it.
  auto window = std::make_unique<Fl_Double_Window>(width, height);
  box.window = window.get();
  window->copy_label(title.c_str());
  window->xclass("qlstep1-msgbox");
  window->callback(OnWindowClose, &box);
  window->set_modal();
  if (hasIcon) {
    new MessageIcon(kMargin, kMargin, icon);
  }
  // Centres text shorter than the icon beside it: 14 pixels of text next to 32 of icon starts 9
  // lower.
  const int textTop = kMargin + (bodyHeight - textHeight) / 2;
  new MessageText(textLeft, textTop, textWidth, textHeight, lines, wrap);

  std::vector<PushButton*> buttonWidgets;
  int buttonLeft = (width - buttonsWidth) / 2;
  const int buttonTop = kMargin + bodyHeight + kMargin;
  for (const Choice& choice : choices) {
    bindings.push_back({&box, choice.answer});
    auto* button =
        new PushButton(buttonLeft, buttonTop, kButtonWidth, kButtonHeight, choice.caption);
    button->callback(OnButton, &bindings.back());
    buttonWidgets.push_back(button);
    buttonLeft += kButtonWidth + kButtonGap;
  }
  window->end();
  window->position(Fl::x() + (Fl::w() - width) / 2, Fl::y() + (Fl::h() - height) / 2);

  g_openBoxes.push_back(&box);
  window->show();
  // Set after show(), because the pointer belongs to the window on the screen.
  if (g_busy) {
    window->cursor(FL_CURSOR_WAIT);
  }
  buttonWidgets.front()->take_focus();
  // Events of the whole program are handled here, not just this box's. An outer box that is
  // answered meanwhile returns only after the inner one has.
  while (window->shown()) {
    Fl::wait();
  }
  // Taken off the list before the window is destroyed, so that the busy and dismiss functions
  // never reach a deleted window.
  g_openBoxes.erase(std::find(g_openBoxes.begin(), g_openBoxes.end(), &box));
  window.reset();
  // Gets the box off the screen now, as the caller may go on to long work without returning to an
  // event loop.
  Fl::flush();
  return box.answer;
}

void SetMessageBoxBusy(bool busy) {
  g_busy = busy;
  for (OpenBox* box : g_openBoxes) {
    box->window->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
}

// Leaves the list alone while walking it; each ShowMessageBox removes its own entry as its loop
// ends, innermost first.
void DismissMessageBoxes() {
  for (OpenBox* box : g_openBoxes) {
    Answer(*box, box->closeAnswer);
  }
}

// Drops every CR, even one with no LF after it: "a\r\nb" becomes "a\nb", but "a\rb" becomes "ab".
std::string PlainLines(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') {
      result += c;
    }
  }
  return result;
}

}  // namespace ql
