// Helpers that every Windows implementation file of the platform layer shares: owners of the
// system's handles and the system's error texts. Include it from *-win32.cpp files only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The platform layer's own names (fs::CopyFile, fs::DeleteFile, Window::MessageBox) are
// macros in the system's headers; our code calls the ...A functions by their full names.
#undef CopyFile
#undef DeleteFile
#undef MessageBox

#include <string>
#include <type_traits>

#include "platform/app_error.h"

namespace ql::win32 {

/// True for any value but NULL: what "a handle" means for most kinds of handle.
template <typename T>
[[nodiscard]] bool NotNull(T h) {
  return h != nullptr;
}

/// True for a kernel handle (file, process, thread, token, event): both NULL and
/// INVALID_HANDLE_VALUE mean no handle, since the system's calls report failure with one or
/// the other.
[[nodiscard]] inline bool IsKernelHandle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

/// Owns a handle of the system and closes it once, with the system's own function for its
/// kind: Owned<HFONT, ::DeleteObject>, Owned<HWND, ::DestroyWindow>. IsHandle tells a handle
/// from the values that mean none.
template <typename T, auto CloseFunction, bool (*IsHandle)(T) = &NotNull<T>>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T h) : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : h_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Owned() { reset(); }

  [[nodiscard]] T get() const { return h_; }
  [[nodiscard]] bool ok() const { return IsHandle(h_); }
  explicit operator bool() const { return ok(); }

  /// Gives the handle up without closing it.
  T release() {
    T h = h_;
    h_ = T{};
    return h;
  }
  /// Closes the handle held, if any, and holds h instead.
  void reset(T h = T{}) {
    if (ok()) (void)CloseFunction(h_);
    h_ = h;
  }
  /// Closes now; false when the close failed (GetLastError() says why).
  [[nodiscard]] bool Close() {
    T h = release();
    return !IsHandle(h) || Succeeded(CloseFunction(h));
  }

 private:
  // Most closing functions return a BOOL, nonzero on success; those that return a handle
  // (LocalFree) return NULL on success.
  template <typename Result>
  static bool Succeeded(Result result) {
    if constexpr (std::is_pointer_v<Result>) {
      return result == nullptr;
    } else {
      return result != 0;
    }
  }

  T h_{};
};

/// Owns a kernel handle (file, process, thread) and closes it once.
using UniqueHandle = Owned<HANDLE, ::CloseHandle, &IsKernelHandle>;

/// The system's text for an error code (FormatMessageA, in the ANSI code page), without the
/// trailing line break; "Error n" when the system has no text for it.
[[nodiscard]] std::string ErrorText(DWORD code);

/// An AppError for the code, with the system's text and the object it concerns.
[[nodiscard]] AppError Error(DWORD code, const std::string& what);

/// An AppError for GetLastError(), with the system's text and the object it concerns
/// ("The system cannot find the file specified.: C:\x\y"). Call it right after the failing
/// call, before anything else can change the thread's last error.
[[nodiscard]] AppError LastError(const std::string& what);

/// Copies what is left to read of `from` to `to`, both open handles; the paths are for the
/// errors. Throws AppError.
void CopyBytes(HANDLE from, HANDLE to, const std::string& fromPath, const std::string& toPath);

/// For a GUI program started from a command prompt: stdout and stderr that the caller left
/// without a handle write to the console of the program that started it, when it has one.
void UseParentConsole();

}  // namespace ql::win32
