/*
 * Turns Win32 error codes into text and AppError exceptions, copies data between open handles, and
 * attaches the standard streams to the parent's console. LastError takes the thread's error code
 * and hands it to Error, which builds its message on ErrorText; CopyBytes reports its failures
 * this way.
 */
#include "platform/win32.h"

#include <cstdio>
#include <vector>

namespace ql::win32 {

std::string ErrorText(DWORD code) {
  char* buffer = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's texts end in CR LF, which would split a log line in two.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A code the system has no text for still gives a message: 99999 would become "Error 99999".
  if (text.empty()) text = "Error " + std::to_string(code);
  return text;
}

AppError Error(DWORD code, const std::string& what) {
  std::string text = ErrorText(code);
  if (!what.empty()) text += ": " + what;
  return AppError(static_cast<int>(code), text);
}

AppError LastError(const std::string& what) {
  // The code is fetched before any formatting, because later system calls may overwrite it.
  return Error(::GetLastError(), what);
}

void CopyBytes(HANDLE from, HANDLE to, const std::string& fromPath, const std::string& toPath) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw LastError(fromPath);
    }
    // A successful read of zero bytes marks the end of the input.
    if (got == 0) return;
    // A write may take only part of the block: with 1000 bytes read and 600 written, the next pass
    // sends the remaining 400.
    for (DWORD done = 0; done < got;) {
      DWORD written = 0;
      if (!::WriteFile(to, buffer.data() + done, got - done, &written, nullptr)) {
        throw LastError(toPath);
      }
      done += written;
    }
  }
}

void UseParentConsole() {
  const bool haveOut = IsKernelHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool haveErr = IsKernelHandle(::GetStdHandle(STD_ERROR_HANDLE));
  // With only one stream given, the other is still reopened on the console below and the given one
  // is left alone.
  if (haveOut && haveErr) return;  // the caller gave them
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // A stream that cannot be reopened stays as it was: nowhere, as before.
  if (!haveOut && std::freopen("CONOUT$", "w", stdout) == nullptr) return;
  if (!haveErr && std::freopen("CONOUT$", "w", stderr) == nullptr) return;
}

}  // namespace ql::win32
