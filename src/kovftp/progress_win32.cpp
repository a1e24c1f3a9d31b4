// The progress window on Windows, made of the system's own controls.
#include "platform/win32.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

#include "kovftp/progress_window.h"

namespace ql::kovftp {

namespace {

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
using UniqueWindow = win32::Owned<HWND, ::DestroyWindow>;
/// Owns a GDI font.
using UniqueFont = win32::Owned<HFONT, ::DeleteObject>;

class WindowProgress final : public ProgressWindow {
 public:
  explicit WindowProgress(bool upload) : ProgressWindow(upload) {}
  WindowProgress(const WindowProgress&) = delete;
  WindowProgress& operator=(const WindowProgress&) = delete;
  // The controls go with the window; the window goes before the fonts it uses.
  ~WindowProgress() override { window_.reset(); }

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
    window_.reset(::CreateWindowExA(0, kClassName, "kovftp", style,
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

  void Finish(bool) override { window_.reset(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTA*>(lparam);
      ::SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowProgress*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (message == WM_CLOSE && self != nullptr) {
      // Closing the window cancels the run; it goes away once the transfer has stopped.
      self->Cancel();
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
    font_.reset(::CreateFontIndirectA(&metrics.lfMessageFont));
    metrics.lfMessageFont.lfWeight = FW_BOLD;
    boldFont_.reset(::CreateFontIndirectA(&metrics.lfMessageFont));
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

  void Pump() override {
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

  void ShowTitle(const std::string& text) override { ::SetWindowTextA(title_, text.c_str()); }

  void ShowFile(double fraction, const std::string& text) override {
    SetBar(fileBar_, fraction);
    ::SetWindowTextA(fileText_, text.c_str());
  }

  void ShowOverall(double fraction, const std::string& text) override {
    SetBar(totalBar_, fraction);
    ::SetWindowTextA(totalText_, text.c_str());
  }

  int dpi_ = 96;
  UniqueFont font_;
  UniqueFont boldFont_;
  UniqueWindow window_;
  HWND title_ = nullptr;  // the controls belong to window_
  HWND fileBar_ = nullptr;
  HWND fileText_ = nullptr;
  HWND totalBar_ = nullptr;
  HWND totalText_ = nullptr;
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
