#include "platform/win32.h"

#include <vector>

#include "platform/app_error.h"
#include "platform/process.h"

namespace ql::process {

namespace {

// CreateProcessA may write into the command line, so it gets a copy of its own.
std::vector<char> Writable(const std::string& commandLine) {
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  return line;
}

}  // namespace

// The system splits the line itself: a quoted program path, or an unquoted one with blanks
// that names an existing program as a whole, and ".exe" added when the name has none.
std::optional<int> RunAndWait(const std::string& commandLine) {
  if (commandLine.empty()) return std::nullopt;
  std::vector<char> line = Writable(commandLine);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  win32::UniqueHandle process(info.hProcess);
  win32::UniqueHandle thread(info.hThread);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return static_cast<int>(code);
}

void StartDetached(const std::string& commandLine) {
  if (commandLine.empty()) throw win32::Error(ERROR_FILE_NOT_FOUND, commandLine);
  std::vector<char> line = Writable(commandLine);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION info{};
  // The viewer lives on after this program: it inherits none of its handles.
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &info)) {
    throw win32::LastError(commandLine);
  }
  // Nothing waits for it; the handles only keep the process object alive.
  win32::UniqueHandle process(info.hProcess);
  win32::UniqueHandle thread(info.hThread);
}

void PassTerminationSignal(int /*signal*/) {
  // No signals here: a request to close reaches the window as a message.
}

}  // namespace ql::process
