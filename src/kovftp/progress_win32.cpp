// The progress window on Windows: which file of how many, its bytes, and a bar for the whole
// run, made of the system's own controls. The transfer runs on the window's thread, so the
// window's messages are handled from Update(), at most every kRefresh, and whenever a file
// starts or ends.
#include "platform/win32.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kovftp/progress.h"

namespace ql::kovftp {

namespace {

// Often enough for the eye; each refresh repaints and handles the window's messages, which
// the transfer should not wait for often.
constexpr std::chrono::milliseconds kRefresh{80};

constexpr char kClassName[] = "kovftpProgress";
constexpr int kBarRange = 1000;

// The layout in pixels at 96 dots per inch; larger settings scale it.
constexpr int kClientWidth = 440;
constexpr int kClientHeight = 140;
struct Place {
  int x, y, w, h;
};
constexpr Place kTitle{12, 10, 416, 20};
constexpr Place kFileBar{12, 36, 416, 18};
constexpr Place kFileText{12, 58, 416, 20};
constexpr Place kTotalBar{12, 88, 416, 18};
constexpr Place kTotalText{12, 110, 416, 20};

/// Owns a top-level window and destroys it (with its controls) once.
class UniqueWindow {
 public:
  UniqueWindow() = default;
  explicit UniqueWindow(HWND w) : w_(w) {}
  UniqueWindow(const UniqueWindow&) = delete;
  UniqueWindow& operator=(const UniqueWindow&) = delete;
  ~UniqueWindow() { Reset(); }
  [[nodiscard]] HWND get() const { return w_; }
  void Reset(HWND w = nullptr) {
    if (w_ != nullptr) ::DestroyWindow(w_);
    w_ = w;
  }

 private:
  HWND w_ = nullptr;
};

/// Owns a GDI font.
class UniqueFont {
 public:
  UniqueFont() = default;
  explicit UniqueFont(HFONT f) : f_(f) {}
  UniqueFont(const UniqueFont&) = delete;
  UniqueFont& operator=(const UniqueFont&) = delete;
  ~UniqueFont() { Reset(); }
  void Reset(HFONT f = nullptr) {
    if (f_ != nullptr) ::DeleteObject(f_);
    f_ = f;
  }
  [[nodiscard]] HFONT get() const { return f_; }

 private:
  HFONT f_ = nullptr;
};

class WindowProgress final : public Progress {
 public:
  explicit WindowProgress(bool upload) : verb_(upload ? "Uploading" : "Downloading") {}
  WindowProgress(const WindowProgress&) = delete;
  WindowProgress& operator=(const WindowProgress&) = delete;
  // The controls go with the window; the window goes before the fonts it uses.
  ~WindowProgress() override { window_.Reset(); }

  /// Makes the window and shows it. False when the system would not make it.
  bool Open() {
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    if (!::InitCommonControlsEx(&controls)) return false;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowProgress::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hIcon = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    if (::RegisterClassExA(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    MakeFonts();

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    RECT frame{0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
    ::AdjustWindowRectEx(&frame, style, FALSE, 0);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    window_.Reset(::CreateWindowExA(0, kClassName, "kovftp", style,
                                    work.left + (work.right - work.left - width) / 2,
                                    work.top + (work.bottom - work.top - height) / 2, width, height,
                                    nullptr, nullptr, instance, this));
    if (window_.get() == nullptr) return false;

    title_ = AddControl("STATIC", kTitle, SS_LEFTNOWORDWRAP | SS_ENDELLIPSIS | SS_NOPREFIX,
                        boldFont_.get());
    fileBar_ = AddControl(PROGRESS_CLASSA, kFileBar, PBS_SMOOTH, nullptr);
    fileText_ = AddControl("STATIC", kFileText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, font_.get());
    totalBar_ = AddControl(PROGRESS_CLASSA, kTotalBar, PBS_SMOOTH, nullptr);
    totalText_ = AddControl("STATIC", kTotalText, SS_LEFTNOWORDWRAP | SS_NOPREFIX, font_.get());
    for (HWND bar : {fileBar_, totalBar_}) {
      ::SendMessageA(bar, PBM_SETRANGE32, 0, kBarRange);
    }
    ::ShowWindow(window_.get(), SW_SHOWNORMAL);
    ::UpdateWindow(window_.get());
    Pump();
    return true;
  }

  void StartFile(std::size_t number, std::size_t count, const std::string& name) override {
    number_ = number;
    count_ = count;
    done_ = 0;
    total_ = 0;
    if (!cancelled_) {
      ::SetWindowTextA(title_, (std::string(verb_) + " file " + std::to_string(number) + " of " +
                                std::to_string(count) + ": " + name)
                                   .c_str());
    }
    Refresh();
  }

  bool Update(std::int64_t done, std::int64_t total) override {
    done_ = done;
    total_ = total;
    if (Clock::now() - last_ >= kRefresh) Refresh();
    return !cancelled_;
  }

  void EndFile(bool ok) override {
    if (ok && total_ > 0) done_ = total_;
    ++finished_;
    Refresh();
  }

  void Finish(bool) override { window_.Reset(); }

 private:
  using Clock = std::chrono::steady_clock;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTA*>(lparam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowProgress*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_CLOSE && self != nullptr) {
      // Closing the window cancels the run; it goes away once the transfer has stopped.
      self->cancelled_ = true;
      ::SetWindowTextA(self->title_, "Cancelling...");
      return 0;
    }
    return ::DefWindowProcA(window, message, wparam, lparam);
  }

  int Scaled(int pixels) const { return ::MulDiv(pixels, dpi_, 96); }

  void MakeFonts() {
    HDC screen = ::GetDC(nullptr);
    if (screen != nullptr) {
      dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
      ::ReleaseDC(nullptr, screen);
    }
    NONCLIENTMETRICSA metrics{};
    metrics.cbSize = sizeof metrics;
    if (!::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return;
    font_.Reset(::CreateFontIndirectA(&metrics.lfMessageFont));
    metrics.lfMessageFont.lfWeight = FW_BOLD;
    boldFont_.Reset(::CreateFontIndirectA(&metrics.lfMessageFont));
  }

  HWND AddControl(const char* type, const Place& at, DWORD style, HFONT font) {
    HWND control = ::CreateWindowExA(0, type, "", WS_CHILD | WS_VISIBLE | style, Scaled(at.x),
                                     Scaled(at.y), Scaled(at.w), Scaled(at.h), window_.get(),
                                     nullptr, ::GetModuleHandleA(nullptr), nullptr);
    // Without a font of its own a control draws in the old system font.
    HFONT use = font != nullptr ? font : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
    if (control != nullptr) ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(use), 0);
    return control;
  }

  // Handles what has come for the window: paints, the close box, moves.
  void Pump() {
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }

  static void SetBar(HWND bar, double fraction) {
    auto pos = static_cast<WPARAM>(std::clamp(fraction, 0.0, 1.0) * kBarRange);
    if (static_cast<WPARAM>(::SendMessageA(bar, PBM_GETPOS, 0, 0)) != pos) {
      ::SendMessageA(bar, PBM_SETPOS, pos, 0);
    }
  }

  void Refresh() {
    last_ = Clock::now();
    double file = total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0;
    SetBar(fileBar_, file);
    std::string amount = HumanSize(done_);
    if (total_ > 0) amount += " of " + HumanSize(total_);
    ::SetWindowTextA(fileText_, amount.c_str());
    double overall = count_ > 0
                         ? (static_cast<double>(finished_) + (finished_ < number_ ? file : 0.0)) /
                               static_cast<double>(count_)
                         : 0.0;
    SetBar(totalBar_, overall);
    ::SetWindowTextA(totalText_, ("Overall: " + std::to_string(finished_) + " of " +
                                  std::to_string(count_) + " files done")
                                     .c_str());
    Pump();
  }

  const char* verb_;
  int dpi_ = 96;
  UniqueFont font_;
  UniqueFont boldFont_;
  UniqueWindow window_;
  HWND title_ = nullptr;  // the controls belong to window_
  HWND fileBar_ = nullptr;
  HWND fileText_ = nullptr;
  HWND totalBar_ = nullptr;
  HWND totalText_ = nullptr;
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
  // Without a desktop to show it on (a service, or Wine without a display), the window cannot
  // be made and the caller shows progress on stderr.
  auto window = std::make_unique<WindowProgress>(upload);
  if (!window->Open()) return nullptr;
  return window;
}

}  // namespace ql::kovftp
