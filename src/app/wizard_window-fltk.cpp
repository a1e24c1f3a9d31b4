#include "app/wizard_window-fltk.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/dialog_style.h"
#include "app/form_layout.h"
#include "app/message_box.h"
#include "platform/env.h"
#include "run/client_id.h"
#include "toolkit/fltk.h"

namespace ql {

namespace {

using namespace ::ql::layout;  // the shared layout reads best unqualified here

// A label that owns its text and draws it inside its box, from the top left. Fl_Box would
// read '@' as a symbol and place the text outside or centred.
class TextLabel final : public Fl_Widget {
 public:
  TextLabel(int x, int y, int w, int h, std::string text, bool accessKey, bool wrap)
      : Fl_Widget(x, y, w, h),
        text_(std::move(text)),
        shown_(PlainLines(text_)),
        accessKey_(accessKey),
        wrap_(wrap) {
    box(FL_FLAT_BOX);
    labelfont(kFont);
    labelsize(kFontSize);
  }

  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] bool Wraps() const { return wrap_; }

  void SetText(std::string text) {
    text_ = std::move(text);
    shown_ = PlainLines(text_);
    redraw();
  }

  void draw() override {
    draw_box();
    fl_font(labelfont(), labelsize());
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_push_clip(x(), y(), w(), h());
    Fl_Align align = FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE;
    if (wrap_) {
      align |= FL_ALIGN_WRAP;
    }
    fl_draw_shortcut = accessKey_ ? 1 : 0;
    fl_draw(shown_.c_str(), x(), y(), w(), h(), align, nullptr, 0);
    fl_draw_shortcut = 0;
    fl_pop_clip();
  }

  // The access key of a label moves the focus to the next control that takes it.
  int handle(int event) override {
    if (event != FL_SHORTCUT || !accessKey_ || !test_shortcut(text_.c_str())) {
      return 0;
    }
    Fl_Group* group = parent();
    if (group == nullptr) {
      return 0;
    }
    for (int i = group->find(this) + 1; i < group->children(); ++i) {
      if (group->child(i)->take_focus()) {
        return 1;
      }
    }
    return 0;
  }

 private:
  std::string text_;
  std::string shown_;
  bool accessKey_;
  bool wrap_;
};

class TextBox final : public Fl_Input {
 public:
  TextBox(int x, int y, int w, int h, const bool& busy) : Fl_Input(x, y, w, h), busy_(busy) {
    textfont(kFont);
    textsize(kFontSize);
    labelsize(kFontSize);
    when(FL_WHEN_NEVER);
  }

  std::function<int(int)> onKey;
  std::function<void()> onFocus;

  int handle(int event) override {
    switch (event) {
      case FL_KEYBOARD:
        if (onKey && !readonly()) {
          const int code = TypedCharacter();
          if (code > 0) {
            Insert(onKey(code));
            return 1;
          }
          if (code == env::kNotInCodePage) {
            return 1;  // a character the ANSI code page has no place for is not taken
          }
        }
        break;
      case FL_PASTE:
        // Pasted text goes through the same door as typed text: line breaks, tabs and other
        // control characters stay out, letters come in as capitals, and no more than fits.
        if (onKey && !readonly()) {
          Paste(Fl::event_text(), Fl::event_length());
          return 1;
        }
        break;
      case FL_FOCUS: {
        // Fl_Input gives itself the focus before this event when clicked; take_focus()
        // sends it first. Either way a control that keeps the focus is not getting it.
        const bool already = hasFocus_ && Fl::focus() == this;
        const int taken = Fl_Input::handle(event);
        hasFocus_ = hasFocus_ || taken != 0;
        if (taken && onFocus && !already) {
          onFocus();
        }
        return taken;
      }
      case FL_UNFOCUS:
        hasFocus_ = false;
        break;
      case FL_ENTER:
      case FL_MOVE:
      case FL_LEAVE:
        // Keep the hourglass: Fl_Input would put its own pointer in its place.
        if (busy_) {
          return 1;
        }
        break;
      default:
        break;
    }
    return Fl_Input::handle(event);
  }

 private:
  // The code page's code of a single character typed without Ctrl or Alt (the client ID's
  // rules decide what becomes of it); env::kNotInCodePage for one the code page lacks; 0
  // for everything else (editing and navigation keys, shortcuts), which is left to Fl_Input.
  static int TypedCharacter() {
    const int length = Fl::event_length();
    if (length <= 0 || (Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) != 0) {
      return 0;
    }
    const std::vector<int> codes = env::CodePageCharacters(std::string(Fl::event_text(), length));
    if (codes.size() != 1) {
      return 0;
    }
    return codes[0] == env::kNotInCodePage || ClientIdTakes(codes[0]) ? codes[0] : 0;
  }

  [[nodiscard]] int Characters() const {
    return fl_utf_nb_char(reinterpret_cast<const unsigned char*>(value()), size());
  }

  [[nodiscard]] int SelectedCharacters() const {
    const int from = std::min(position(), mark());
    const int to = std::max(position(), mark());
    return fl_utf_nb_char(reinterpret_cast<const unsigned char*>(value()) + from, to - from);
  }

  // Puts in what the key handler answered: 0 swallows the key, 8 is a BackSpace, other
  // codes are characters of the code page, taken while the box has room for them.
  void Insert(int code) {
    if (code == 8) {
      if (position() != mark()) {
        cut();
      } else if (position() > 0) {
        cut(-1);
      }
      return;
    }
    if (!ClientIdTakes(code) || Characters() - SelectedCharacters() >= kClientIdMaxLength) {
      return;
    }
    const std::string text = env::CodePageText({code});
    replace(position(), mark(), text.data(), static_cast<int>(text.size()));
  }

  void Paste(const char* text, int length) {
    const std::string kept =
        ClientIdFromText(std::string(text, static_cast<std::size_t>(length)), onKey,
                         kClientIdMaxLength - (Characters() - SelectedCharacters()));
    replace(position(), mark(), kept.data(), static_cast<int>(kept.size()));
  }

  const bool& busy_;
  bool hasFocus_ = false;
};

class MainWindow final : public Fl_Double_Window {
 public:
  MainWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) {}

  // An Enter that no control used goes nowhere: the form has no default button, and FLTK
  // would otherwise move the focus down to the next control.
  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      return 1;
    }
    return Fl_Double_Window::handle(event);
  }

  // Honour a position set before the window is shown, even one that equals the default.
  void ForcePosition() { force_position(1); }
};

// The pixels of the window's icon, 32 by 32 RGBA: a blue disc with a white upward arrow.
const unsigned char* AppIconPixels() {
  constexpr std::size_t kBytes = std::size_t{32} * 32 * 4;
  static const std::array<unsigned char, kBytes> pixels = [] {
    std::array<unsigned char, kBytes> p{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        unsigned char* px = &p[static_cast<std::size_t>(y * 32 + x) * 4];
        const int dx = 2 * x - 31;
        const int dy = 2 * y - 31;
        if (dx * dx + dy * dy > 30 * 30) {
          continue;
        }
        const bool head = y >= 6 && y < 16 && std::abs(x - 16) <= y - 6;
        const bool stem = y >= 16 && y < 26 && x >= 13 && x < 19;
        const bool white = head || stem;
        px[0] = white ? 255 : 16;
        px[1] = white ? 255 : 80;
        px[2] = white ? 255 : static_cast<unsigned char>(200 - y * 2);
        px[3] = 255;
      }
    }
    return p;
  }();
  return pixels.data();
}

// Doubles '@' so that FLTK shows a caption as written instead of reading symbols in it.
std::string LiteralAt(const std::string& text) {
  std::string result;
  for (const char c : text) {
    result += c;
    if (c == '@') {
      result += '@';
    }
  }
  return result;
}

// Keys and clicks that arrived while a handler kept the hourglass up are dropped, not
// handled late: the person could not see what they would do (a double click on Submit
// during the lookup would confirm an account nobody had seen yet).
void DiscardQueuedInput() {
  XSync(fl_display, False);
  XEvent event;
  while (XCheckMaskEvent(
      fl_display, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask, &event)) {
  }
}

// Byte offset of a character index in UTF-8 text, clamped to the text.
int ByteOffset(const char* text, int length, int characters) {
  const char* p = text;
  const char* end = text + length;
  for (int i = 0; i < characters && p < end; ++i) {
    p = fl_utf8fwd(p + 1, text, end);
  }
  return static_cast<int>(p - text);
}

class FltkWindow final : public FltkWizardWindow {
 public:
  /// Builds the window with all its controls; it is not shown yet.
  FltkWindow();
  FltkWindow(const FltkWindow&) = delete;
  FltkWindow& operator=(const FltkWindow&) = delete;

  void SetHandlers(FormHandlers handlers) override { runner_.SetHandlers(std::move(handlers)); }
  void Dispatch(const std::function<void()>& handler) override { runner_.Run(handler); }
  bool Show() override;
  int RunEvents() override;
  void RequestClose() override;

  MsgAnswer MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                       const std::string& title) override;
  [[nodiscard]] std::string GetText(Control control) override;
  void SetText(Control control, const std::string& text) override;
  void SetSelection(Control control, int start, int length) override;
  void SetFocus(Control control) override;
  void Repaint(Control control) override;
  void SetEnabled(Control control, bool enabled) override;
  void SetReadOnly(Control control, bool readOnly) override;
  [[nodiscard]] Twips ScreenSize() override;
  [[nodiscard]] Twips WindowSize() override;
  void Move(int left, int top) override;
  void SetBusy(bool busy) override;
  void Unload() override;
  [[noreturn]] void EndProcess() override;

  [[nodiscard]] bool ShowsWholeText(Control control) override;

 private:
  struct Slot {
    Fl_Widget* widget = nullptr;
    TextLabel* label = nullptr;
    TextBox* textBox = nullptr;
    PushButton* button = nullptr;
    std::string caption;  // a button's caption as set, with its '&'
  };

  Slot& SlotOf(Control control) { return slots_.at(static_cast<std::size_t>(control)); }

  // The form was laid out for a narrower font than FLTK has, so a one-line label gets a full
  // line of height and may run on to the right up to the next control of its row, or else
  // up to the frame.
  void FitLabels() {
    fl_font(kFont, kFontSize);
    const int lineHeight = fl_height();
    const int frameRight = frame_->x() + frame_->w() - Fl::box_dw(frame_->box()) / 2;
    for (Slot& slot : slots_) {
      TextLabel* label = slot.label;
      if (label == nullptr || label->Wraps()) {
        continue;
      }
      const int top = label->y();
      const int bottom = top + std::max(label->h(), lineHeight);
      int right = frameRight;
      for (const Slot& other : slots_) {
        const Fl_Widget* widget = other.widget;
        if (other.label == nullptr && widget->x() > label->x() && widget->y() < bottom &&
            widget->y() + widget->h() > top) {
          right = std::min(right, widget->x());
        }
      }
      label->resize(label->x(), top, std::max(label->w(), right - label->x()), bottom - top);
    }
  }

  static void OnButton(Fl_Widget* widget, void* data) {
    auto* self = static_cast<FltkWindow*>(data);
    if (widget == self->SlotOf(Control::kCmdSubmit).widget) {
      self->runner_.SubmitClick();
    } else {
      self->runner_.CancelClick();
    }
  }

  // Esc presses Cancel (while it can be pressed); the close box closes.
  static void OnWindowCallback(Fl_Widget*, void* data) {
    auto* self = static_cast<FltkWindow*>(data);
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) {
      if (self->SlotOf(Control::kCmdCancel).widget->active_r()) {
        self->runner_.CancelClick();
      }
      return;
    }
    self->runner_.Close();
  }

  static void SetCaption(Slot& slot, const std::string& caption) {
    slot.caption = caption;
    slot.button->copy_label(LiteralAt(caption).c_str());
  }

  HandlerRunner runner_;
  std::unique_ptr<MainWindow> window_;
  Fl_Box* frame_ = nullptr;
  std::array<Slot, kControlCount> slots_{};
  bool busy_ = false;
};

FltkWindow::FltkWindow() {
  fl_open_display();
  window_ = std::make_unique<MainWindow>(Px(kClientWidth), Px(kClientHeight), kFormCaption);
  window_->xclass("qlstep1");
  const Fl_RGB_Image icon(AppIconPixels(), 32, 32, 4);
  window_->icon(&icon);  // copies the image
  window_->callback(OnWindowCallback, this);

  // The frame is only drawn: were it a group holding the controls, Tab would not wrap from
  // the last control back to the first, because FLTK only wraps in the outermost group.
  frame_ = new Fl_Box(Px(kFrameLeft), Px(kFrameTop), Px(kFrameWidth), Px(kFrameHeight));
  frame_->box(FL_ENGRAVED_FRAME);
  for (const ControlLayout& layout : kLayout) {
    const int X = Px(kFrameLeft + layout.left);
    const int Y = Px(kFrameTop + layout.top);
    const int W = Px(layout.width);
    const int H = Px(layout.height);
    Slot& slot = SlotOf(layout.control);
    switch (layout.kind) {
      case Kind::kStaticLabel:
      case Kind::kDataLabel:
      case Kind::kWrapLabel:
        slot.label = new TextLabel(X, Y, W, H, layout.text, layout.kind == Kind::kStaticLabel,
                                   layout.kind == Kind::kWrapLabel);
        slot.widget = slot.label;
        break;
      case Kind::kTextBox:
      case Kind::kReadOnlyTextBox:
        slot.textBox = new TextBox(X, Y, W, H, busy_);
        slot.textBox->readonly(layout.kind == Kind::kReadOnlyTextBox ? 1 : 0);
        slot.textBox->value(layout.text);
        slot.widget = slot.textBox;
        break;
      case Kind::kButton:
        slot.button = new PushButton(X, Y, W, H);
        slot.button->callback(OnButton, this);
        slot.widget = slot.button;
        SetCaption(slot, layout.text);
        break;
    }
  }
  window_->end();
  FitLabels();

  TextBox& clientId = *SlotOf(Control::kTxtClientID).textBox;
  clientId.onKey = [this](int keyAscii) { return runner_.ClientIdKey(keyAscii); };
  clientId.onFocus = [this] { runner_.ClientIdFocus(); };
}

bool FltkWindow::Show() {
  if (runner_.unloaded()) {
    return false;
  }
  window_->show();
  if (busy_) {
    window_->cursor(FL_CURSOR_WAIT);
  }
  Fl::flush();
  return true;
}

int FltkWindow::RunEvents() {
  Fl::run();
  return 0;
}

void FltkWindow::RequestClose() {
  DismissMessageBoxes();
  (void)runner_.RequestClose();
}

MsgAnswer FltkWindow::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                                 const std::string& title) {
  if (runner_.closePending()) {
    // The program is being closed: answer as the close box would.
    return buttons == MsgButtons::kRetryCancel ? MsgAnswer::kCancel : MsgAnswer::kOk;
  }
  Fl_Widget* focus = Fl::focus();
  Fl_Widget_Tracker previous(focus != nullptr && focus->window() != nullptr &&
                                     focus->top_window() == window_.get()
                                 ? focus
                                 : nullptr);
  const MsgAnswer answer = ShowMessageBox(text, icon, buttons, title);
  // The control that had the focus gets it back, as when the window manager activates the
  // window again (without one, nothing else would).
  Fl_Widget* back = previous.widget();
  if (back != nullptr && Fl::focus() == nullptr && window_->shown()) {
    back->take_focus();
  }
  return answer;
}

std::string FltkWindow::GetText(Control control) {
  Slot& slot = SlotOf(control);
  if (slot.label != nullptr) {
    return slot.label->Text();
  }
  if (slot.textBox != nullptr) {
    return slot.textBox->value();
  }
  return slot.caption;
}

void FltkWindow::SetText(Control control, const std::string& text) {
  Slot& slot = SlotOf(control);
  if (slot.label != nullptr) {
    slot.label->SetText(text);
  } else if (slot.textBox != nullptr) {
    slot.textBox->value(text.c_str(), static_cast<int>(text.size()));
  } else {
    SetCaption(slot, text);
  }
}

void FltkWindow::SetSelection(Control control, int start, int length) {
  TextBox* box = SlotOf(control).textBox;
  if (box == nullptr) {
    return;
  }
  const char* text = box->value();
  const int size = box->size();
  const int from = ByteOffset(text, size, std::max(start, 0));
  const int to = ByteOffset(text, size, std::max(start, 0) + std::max(length, 0));
  // The cursor goes to the end of the selection, the mark to its start.
  box->position(to, from);
}

void FltkWindow::SetFocus(Control control) {
  SlotOf(control).widget->take_focus();
}

void FltkWindow::Repaint(Control control) {
  SlotOf(control).widget->redraw();
  // Draws without dispatching events: the logic is still running.
  Fl::flush();
}

void FltkWindow::SetEnabled(Control control, bool enabled) {
  Fl_Widget* widget = SlotOf(control).widget;
  if (enabled) {
    widget->activate();
  } else {
    widget->deactivate();
  }
}

void FltkWindow::SetReadOnly(Control control, bool readOnly) {
  TextBox* box = SlotOf(control).textBox;
  if (box != nullptr) {
    box->readonly(readOnly ? 1 : 0);
    box->redraw();
  }
}

Twips FltkWindow::ScreenSize() {
  return {Fl::w() * kTwipsPerPixel, Fl::h() * kTwipsPerPixel};
}

Twips FltkWindow::WindowSize() {
  // The frame drawn by the window manager counts; before the window is shown it is unknown.
  return {window_->decorated_w() * kTwipsPerPixel, window_->decorated_h() * kTwipsPerPixel};
}

void FltkWindow::Move(int left, int top) {
  MainWindow& window = *window_;
  window.position(left / kTwipsPerPixel, top / kTwipsPerPixel);
  window.ForcePosition();
}

void FltkWindow::SetBusy(bool busy) {
  if (busy_ && !busy) {
    DiscardQueuedInput();
  }
  busy_ = busy;
  if (window_->shown()) {
    window_->cursor(busy ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  }
  SetMessageBoxBusy(busy);
  Fl::flush();
}

bool FltkWindow::ShowsWholeText(Control control) {
  const Slot& slot = SlotOf(control);
  const Fl_Widget& widget = *slot.widget;
  fl_font(kFont, kFontSize);
  if (slot.label != nullptr) {
    int w = slot.label->Wraps() ? widget.w() : 0;
    int h = 0;
    fl_measure(slot.label->Text().c_str(), w, h, 0);
    return w <= widget.w() && h <= widget.h();
  }
  // Inside its frame, a text box keeps a few pixels on either side of its text.
  const std::string text = slot.textBox != nullptr ? slot.textBox->value() : slot.caption;
  const int inner = widget.w() - Fl::box_dw(widget.box()) - 6;
  return fl_width(text.c_str()) <= inner;
}

void FltkWindow::Unload() {
  runner_.SetUnloaded();
  window_->hide();
  Fl::flush();
}

void FltkWindow::EndProcess() {
  Fl::flush();
  std::exit(0);
}

}  // namespace

std::unique_ptr<FltkWizardWindow> MakeFltkWizardWindow() {
  return std::make_unique<FltkWindow>();
}

std::unique_ptr<WizardWindow> MakeWizardWindow() {
  return MakeFltkWizardWindow();
}

}  // namespace ql
