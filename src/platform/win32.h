// Helpers that every Windows implementation file of the platform layer shares: an owning
// handle and the system's error texts. Include it from *-win32.cpp files only.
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

#include "platform/app_error.h"

namespace ql::win32 {

/// Owns a kernel handle (file, process, thread) and closes it once. Both INVALID_HANDLE_VALUE
/// and NULL count as no handle, since the system's calls report failure with one or the other.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (ok()) ::CloseHandle(h_);
    h_ = h;
  }
  /// Closes now; false when the close failed (GetLastError() says why).
  [[nodiscard]] bool Close() {
    HANDLE h = release();
    return h == nullptr || h == INVALID_HANDLE_VALUE || ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

/// The system's text for an error code (FormatMessageA, in the ANSI code page), without the
/// trailing line break; "Error n" when the system has no text for it.
[[nodiscard]] std::string ErrorText(DWORD code);

/// An AppError for the code, with the system's text and the object it concerns.
[[nodiscard]] AppError Error(DWORD code, const std::string& what);

/// An AppError for GetLastError(), with the system's text and the object it concerns
/// ("The system cannot find the file specified.: C:\x\y"). Call it right after the failing
/// call, before anything else can change the thread's last error.
[[nodiscard]] AppError LastError(const std::string& what);

}  // namespace ql::win32
