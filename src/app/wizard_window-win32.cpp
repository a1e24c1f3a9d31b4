#include "app/wizard_window.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/form_layout.h"
#include "app/resource.h"
#include "platform/app_error.h"
#include "platform/win32.h"
#include "run/client_id.h"

namespace ql {

namespace {

using namespace ::ql::layout;  // the shared layout reads best unqualified here

// The width of the etched frame's edge, which labels stop short of.
constexpr int kFrameEdge = 2;

// Control ids stay clear of IDOK and IDCANCEL, which the dialog keys send for Enter and Esc.
constexpr int kFirstControlId = 100;
constexpr int IdOf(Control control) {
  return kFirstControlId + static_cast<int>(control);
}

constexpr const char* kWindowClass = "QlStep1Window";
constexpr DWORD kWindowStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = 0;

/// Owns a top-level window; its child controls go with it.
using WindowHandle = win32::Owned<HWND, ::DestroyWindow>;
using FontHandle = win32::Owned<HFONT, ::DeleteObject>;

// The system's dialog font, at its own size or, where the form's widest status texts would
// not fit the status box at that size, the largest size at which they do.
FontHandle FittingDialogFont() {
  LOGFONTA font{};
  GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
  const ControlLayout* status = nullptr;
  for (const ControlLayout& layout : kLayout) {
    if (layout.control == Control::kTxtStatus) status = &layout;
  }
  // An edit control keeps a few pixels on either side of its text, inside its border.
  const int room = Px(status->width) - 2 * GetSystemMetrics(SM_CXEDGE) - 8;
  HDC dc = GetDC(nullptr);
  FontHandle chosen;
  for (int height = std::max(static_cast<int>(std::abs(font.lfHeight)), 9); height >= 8; --height) {
    font.lfHeight = static_cast<LONG>(-height);
    chosen.reset(CreateFontIndirectA(&font));
    HGDIOBJ old = SelectObject(dc, chosen.get());
    bool fits = true;
    for (const char* text : kWidestStatusTexts) {
      SIZE size{};
      GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &size);
      fits = fits && size.cx <= room;
    }
    SelectObject(dc, old);
    if (fits) break;
  }
  ReleaseDC(nullptr, dc);
  return chosen;
}

HINSTANCE ThisModule() {
  return GetModuleHandleA(nullptr);
}

bool ContainsWindow(HWND outer, HWND window) {
  return outer != nullptr && window != nullptr && (window == outer || IsChild(outer, window));
}

// Answers every message box of this thread as its Cancel (or only) button would.
BOOL CALLBACK DismissMessageBox(HWND window, LPARAM) {
  char className[16] = "";
  if (GetClassNameA(window, className, sizeof className) != 0 &&
      std::string(className) == "#32770") {
    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
  }
  return TRUE;
}

class Win32Window final : public WizardWindow {
 public:
  /// Builds the window with all its controls; it is not shown yet. Throws AppError when
  /// the system refuses to create it.
  Win32Window();
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  void SetHandlers(FormHandlers handlers) override { runner_.SetHandlers(std::move(handlers)); }
  void Dispatch(const std::function<void()>& handler) override { runner_.Run(handler); }
  bool Show() override;
  /// The thread's message loop, with the dialog keys (Tab, access keys, Esc) for the window;
  /// the exit code is the loop's quit message's.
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

 private:
  HWND CreateChild(DWORD exStyle, const char* windowClass, const char* text, DWORD style, int x,
                   int y, int width, int height, int id) {
    HWND child = CreateWindowExA(
        exStyle, windowClass, text, WS_CHILD | WS_VISIBLE | style, x, y, width, height,
        window_.get(), reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ThisModule(), nullptr);
    if (child == nullptr) {
      throw win32::LastError(std::string("cannot create a control of class ") + windowClass);
    }
    SendMessageA(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return child;
  }

  void CreateControl(const ControlLayout& layout) {
    DWORD exStyle = 0;
    const char* windowClass = "STATIC";
    DWORD style = 0;
    switch (layout.kind) {
      case Kind::kStaticLabel:
        style = SS_LEFT;
        break;
      case Kind::kDataLabel:
        style = SS_LEFTNOWORDWRAP | SS_NOPREFIX;
        break;
      case Kind::kWrapLabel:
        style = SS_LEFT | SS_NOPREFIX;
        break;
      case Kind::kTextBox:
      case Kind::kReadOnlyTextBox:
        exStyle = WS_EX_CLIENTEDGE;
        windowClass = "EDIT";
        style = WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
        if (layout.kind == Kind::kReadOnlyTextBox) {
          style |= ES_READONLY;
        }
        break;
      case Kind::kButton:
        windowClass = "BUTTON";
        // Never BS_DEFPUSHBUTTON: the form has no default button.
        style = WS_TABSTOP | BS_PUSHBUTTON;
        break;
    }
    HWND child = CreateChild(exStyle, windowClass, layout.text, style, Px(kFrameLeft + layout.left),
                             Px(kFrameTop + layout.top), Px(layout.width), Px(layout.height),
                             IdOf(layout.control));
    controls_.at(static_cast<std::size_t>(layout.control)) = child;
    if (layout.control == Control::kTxtClientID) {
      SendMessageA(child, EM_LIMITTEXT, kClientIdMaxLength, 0);
    }
  }

  [[nodiscard]] HWND ControlOf(Control control) const {
    return controls_.at(static_cast<std::size_t>(control));
  }

  [[nodiscard]] RECT RectOf(HWND child) const {
    RECT rect{};
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, window_.get(), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
  }

  // The form was laid out for a font of its time, so a one-line label gets at least a full
  // line of the system font and may run on to the right up to the next control of its row,
  // or else up to the frame: a label that clips its last letters helps no one.
  void FitLabels() {
    HDC screen = GetDC(nullptr);
    const HGDIOBJ previous = SelectObject(screen, font_);
    TEXTMETRICA metrics{};
    GetTextMetricsA(screen, &metrics);
    SelectObject(screen, previous);
    ReleaseDC(nullptr, screen);
    const int lineHeight = static_cast<int>(metrics.tmHeight);

    const int frameRight = Px(kFrameLeft) + Px(kFrameWidth) - kFrameEdge;
    for (const ControlLayout& layout : kLayout) {
      if (layout.kind != Kind::kStaticLabel && layout.kind != Kind::kDataLabel) {
        continue;
      }
      HWND label = ControlOf(layout.control);
      const RECT rect = RectOf(label);
      const int bottom = rect.top + std::max(static_cast<int>(rect.bottom - rect.top), lineHeight);
      int right = frameRight;
      for (const ControlLayout& other : kLayout) {
        if (other.kind == Kind::kStaticLabel || other.kind == Kind::kDataLabel ||
            other.kind == Kind::kWrapLabel) {
          continue;
        }
        const RECT box = RectOf(ControlOf(other.control));
        if (box.left > rect.left && box.top < bottom && box.bottom > rect.top) {
          right = std::min(right, static_cast<int>(box.left));
        }
      }
      const int left = static_cast<int>(rect.left);
      const int width = std::max(static_cast<int>(rect.right) - left, right - left);
      SetWindowPos(label, nullptr, 0, 0, width, bottom - rect.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    LRESULT result = 0;
    if (self != nullptr && self->Handle(window, message, wParam, result)) {
      return result;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  // The client ID box passes each typed character through the form first, which may change
  // it or swallow it.
  static LRESULT CALLBACK ClientIdProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrA(box, GWLP_USERDATA));
    if (message == WM_PASTE && self->runner_.HasClientIdKey() &&
        (GetWindowLongA(box, GWL_STYLE) & ES_READONLY) == 0) {
      self->PasteIntoClientId(box);
      return 0;
    }
    if (message == WM_CHAR && self->runner_.HasClientIdKey()) {
      const int code = self->runner_.ClientIdKey(static_cast<unsigned char>(wParam & 0xff));
      if (code <= 0 || code > 0xff) {
        return 0;
      }
      wParam = static_cast<WPARAM>(code);
    }
    return CallWindowProcA(self->clientIdDefault_, box, message, wParam, lParam);
  }

  // Pasted text goes through the same door as typed text: line breaks, tabs and other
  // control characters stay out, letters come in as capitals, and the box's limit holds.
  void PasteIntoClientId(HWND box) {
    std::string text;
    if (OpenClipboard(box)) {
      if (HANDLE data = GetClipboardData(CF_TEXT)) {
        if (const auto* chars = static_cast<const char*>(GlobalLock(data))) {
          text = chars;
          GlobalUnlock(data);
        }
      }
      CloseClipboard();
    }
    // The box's own limit (EM_LIMITTEXT) cuts what does not fit.
    const std::string kept =
        ClientIdFromText(text, [this](int code) { return runner_.ClientIdKey(code); });
    SendMessageA(box, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(kept.c_str()));
  }

  bool Handle(HWND window, UINT message, WPARAM wParam, LRESULT& result) {
    switch (message) {
      case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return true;
      case WM_ACTIVATE:
        // What a dialog does: the control that had the focus when the window was left gets it
        // back, after a message box above all.
        if (LOWORD(wParam) == WA_INACTIVE) {
          HWND focus = GetFocus();
          if (focus != window && ContainsWindow(window, focus)) {
            lastFocus_ = focus;
          }
          return false;
        }
        if (HIWORD(wParam) == 0 && lastFocus_ != nullptr && IsWindow(lastFocus_) &&
            IsWindowEnabled(lastFocus_)) {
          ::SetFocus(lastFocus_);
          return true;
        }
        return false;
      case WM_PAINT: {
        // The frame round the controls is drawn, not a control: a control under the others
        // would either hide them or leave its inside unpainted.
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT frame{Px(kFrameLeft), Px(kFrameTop), Px(kFrameLeft) + Px(kFrameWidth),
                   Px(kFrameTop) + Px(kFrameHeight)};
        DrawEdge(dc, &frame, EDGE_ETCHED, BF_RECT);
        EndPaint(window, &paint);
        return true;
      }
      case WM_SETCURSOR:
        if (busy_) {
          SetCursor(LoadCursorA(nullptr, IDC_WAIT));
          result = TRUE;
          return true;
        }
        return false;
      case WM_CLOSE:
        RequestClose();
        return true;
      case WM_ENDSESSION:
        if (wParam != FALSE) {
          RequestClose();
        }
        return true;
      case WM_DESTROY:
        PostQuitMessage(0);
        return true;
      default:
        return false;
    }
  }

  void OnCommand(int id, int code) {
    switch (id) {
      case IDCANCEL:  // Esc
        Press(Control::kCmdCancel);
        break;
      case IDOK: {  // Enter: the button that has the focus, as Space; the form has no default
        HWND focus = GetFocus();
        for (const Control button : {Control::kCmdSubmit, Control::kCmdCancel}) {
          if (focus == ControlOf(button)) {
            Press(button);
          }
        }
        break;
      }
      case IdOf(Control::kCmdSubmit):
      case IdOf(Control::kCmdCancel):
        if (code == BN_CLICKED) {
          Press(static_cast<Control>(id - kFirstControlId));
        }
        break;
      case IdOf(Control::kTxtClientID):
        if (code == EN_SETFOCUS) {
          runner_.ClientIdFocus();
        }
        break;
      default:
        break;
    }
  }

  // A button pressed by click, access key, Enter or Esc; a disabled one does nothing.
  void Press(Control button) {
    if (!IsWindowEnabled(ControlOf(button))) {
      return;
    }
    if (button == Control::kCmdSubmit) {
      runner_.SubmitClick();
    } else {
      runner_.CancelClick();
    }
  }

  // The pointer the control under it asks for, now rather than at the next mouse move.
  void RefreshCursor() const {
    POINT at{};
    if (!GetCursorPos(&at)) {
      return;
    }
    HWND under = WindowFromPoint(at);
    if (ContainsWindow(window_.get(), under)) {
      SendMessageA(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under),
                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    }
  }

  HandlerRunner runner_;
  // Before the window: it goes after the window and its controls that use it.
  FontHandle dialogFont_;
  WindowHandle window_;
  HFONT font_ = nullptr;
  std::array<HWND, kControlCount> controls_{};
  WNDPROC clientIdDefault_ = nullptr;
  HWND lastFocus_ = nullptr;
  bool busy_ = false;
};

Win32Window::Win32Window() {
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = ThisModule();
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // The program's icon from its resources, at the sizes the system shows; shared images
  // that the system frees with the program.
  windowClass.hIcon = static_cast<HICON>(LoadImageA(ThisModule(), MAKEINTRESOURCEA(QL_IDI_APP),
                                                    IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                    GetSystemMetrics(SM_CYICON), LR_SHARED));
  windowClass.hIconSm = static_cast<HICON>(LoadImageA(ThisModule(), MAKEINTRESOURCEA(QL_IDI_APP),
                                                      IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                      GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw win32::LastError("cannot register the window class");
  }

  RECT outer{0, 0, Px(kClientWidth), Px(kClientHeight)};
  AdjustWindowRectEx(&outer, kWindowStyle, FALSE, kWindowExStyle);
  window_.reset(CreateWindowExA(kWindowExStyle, kWindowClass, kFormCaption, kWindowStyle,
                                CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                                outer.bottom - outer.top, nullptr, nullptr, ThisModule(), this));
  if (!window_) {
    throw win32::LastError("cannot create the window");
  }

  // The dialog font of the system, which the form's twips were laid out for.
  dialogFont_ = FittingDialogFont();
  font_ = dialogFont_ ? dialogFont_.get() : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  for (const ControlLayout& layout : kLayout) {
    CreateControl(layout);
  }
  FitLabels();

  HWND clientId = ControlOf(Control::kTxtClientID);
  SetWindowLongPtrA(clientId, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  clientIdDefault_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(clientId, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ClientIdProc)));
}

Win32Window::~Win32Window() {
  if (window_) {
    // Messages the destruction sends must not reach a half-destroyed window object.
    SetWindowLongPtrA(window_.get(), GWLP_USERDATA, 0);
    SetWindowLongPtrA(ControlOf(Control::kTxtClientID), GWLP_WNDPROC,
                      reinterpret_cast<LONG_PTR>(clientIdDefault_));
  }
}

bool Win32Window::Show() {
  if (runner_.unloaded() || !window_) {
    return false;
  }
  HWND window = window_.get();
  // The show state the program was started with, if any (a shortcut's "Minimized").
  ShowWindow(window, SW_SHOWDEFAULT);
  UpdateWindow(window);
  SetForegroundWindow(window);
  if (busy_) {
    SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  }
  return true;
}

int Win32Window::RunEvents() {
  MSG message{};
  for (;;) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      break;
    }
    HWND window = window_.get();
    // Tab, the access keys, Esc and Enter, as in a dialog.
    if (window != nullptr && IsDialogMessageA(window, &message)) {
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

void Win32Window::RequestClose() {
  if (runner_.RequestClose()) {
    // A handler is waiting in a message box: answer it, so that the handler ends and the
    // close can follow.
    EnumThreadWindows(GetCurrentThreadId(), DismissMessageBox, 0);
  }
}

MsgAnswer Win32Window::MessageBox(const std::string& text, MsgIcon icon, MsgButtons buttons,
                                  const std::string& title) {
  const MsgAnswer closed =
      buttons == MsgButtons::kRetryCancel ? MsgAnswer::kCancel : MsgAnswer::kOk;
  if (runner_.closePending()) {
    // The program is being closed: answer as the close box would.
    return closed;
  }
  UINT type = buttons == MsgButtons::kRetryCancel ? MB_RETRYCANCEL : MB_OK;
  switch (icon) {
    case MsgIcon::kNone:
      break;
    case MsgIcon::kError:
      type |= MB_ICONERROR;
      break;
    case MsgIcon::kExclamation:
      type |= MB_ICONEXCLAMATION;
      break;
    case MsgIcon::kQuestion:
      type |= MB_ICONQUESTION;
      break;
    case MsgIcon::kInformation:
      type |= MB_ICONINFORMATION;
      break;
  }
  // Over the window when it is on the screen; before it is shown (or after it is gone) the
  // box stands alone, in front, and still blocks the program's other windows.
  HWND owner = window_.get();
  if (owner == nullptr || !IsWindowVisible(owner)) {
    owner = nullptr;
    type |= MB_TASKMODAL;
  }
  type |= MB_SETFOREGROUND;
  switch (MessageBoxA(owner, text.c_str(), title.c_str(), type)) {
    case IDRETRY:
      return MsgAnswer::kRetry;
    case IDOK:
      return MsgAnswer::kOk;
    default:  // Cancel, the close box, Esc, or no box at all
      return closed;
  }
}

std::string Win32Window::GetText(Control control) {
  HWND child = ControlOf(control);
  const int length = GetWindowTextLengthA(child);
  if (length <= 0) {
    return "";
  }
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  const int copied = GetWindowTextA(child, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

void Win32Window::SetText(Control control, const std::string& text) {
  SetWindowTextA(ControlOf(control), text.c_str());
}

void Win32Window::SetSelection(Control control, int start, int length) {
  const int from = std::max(start, 0);
  const int to = from + std::max(length, 0);
  SendMessageA(ControlOf(control), EM_SETSEL, static_cast<WPARAM>(from), static_cast<LPARAM>(to));
}

void Win32Window::SetFocus(Control control) {
  ::SetFocus(ControlOf(control));
}

void Win32Window::Repaint(Control control) {
  RedrawWindow(ControlOf(control), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  // Whatever else changed meanwhile is drawn too, without taking any input.
  if (window_) {
    RedrawWindow(window_.get(), nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  }
  GdiFlush();
}

void Win32Window::SetReadOnly(Control control, bool readOnly) {
  SendMessageA(ControlOf(control), EM_SETREADONLY, readOnly ? TRUE : FALSE, 0);
}

void Win32Window::SetEnabled(Control control, bool enabled) {
  HWND child = ControlOf(control);
  if (!enabled && GetFocus() == child && window_) {
    // A disabled control cannot keep the focus; without this the keyboard would reach
    // nothing at all.
    HWND next = GetNextDlgTabItem(window_.get(), child, FALSE);
    ::SetFocus(next != child ? next : window_.get());
  }
  EnableWindow(child, enabled ? TRUE : FALSE);
}

Twips Win32Window::ScreenSize() {
  return {GetSystemMetrics(SM_CXSCREEN) * kTwipsPerPixel,
          GetSystemMetrics(SM_CYSCREEN) * kTwipsPerPixel};
}

Twips Win32Window::WindowSize() {
  RECT rect{};
  if (window_ && GetWindowRect(window_.get(), &rect)) {
    return {static_cast<int>(rect.right - rect.left) * kTwipsPerPixel,
            static_cast<int>(rect.bottom - rect.top) * kTwipsPerPixel};
  }
  RECT outer{0, 0, Px(kClientWidth), Px(kClientHeight)};
  AdjustWindowRectEx(&outer, kWindowStyle, FALSE, kWindowExStyle);
  return {static_cast<int>(outer.right - outer.left) * kTwipsPerPixel,
          static_cast<int>(outer.bottom - outer.top) * kTwipsPerPixel};
}

void Win32Window::Move(int left, int top) {
  if (window_) {
    SetWindowPos(window_.get(), nullptr, left / kTwipsPerPixel, top / kTwipsPerPixel, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void Win32Window::SetBusy(bool busy) {
  if (busy_ && !busy) {
    // Keys and clicks that came while the hourglass was up are dropped, not handled late:
    // the person could not see what they would do (a double click on Submit during the
    // lookup would confirm an account nobody had seen yet).
    MSG message{};
    while (PeekMessageA(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    while (PeekMessageA(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
  }
  busy_ = busy;
  if (busy) {
    // Kept by WM_SETCURSOR while busy; the program is not reading its messages meanwhile
    // anyway, so nothing else replaces it.
    SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  } else {
    RefreshCursor();
  }
}

void Win32Window::Unload() {
  runner_.SetUnloaded();
  window_.reset();
}

void Win32Window::EndProcess() {
  std::fflush(nullptr);
  ExitProcess(0);
}

}  // namespace

std::unique_ptr<WizardWindow> MakeWizardWindow() {
  return std::make_unique<Win32Window>();
}

}  // namespace ql
