#include "platform/win32.h"

#include <algorithm>
#include <thread>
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

std::optional<Captured> RunWithInput(const std::string& commandLine, const std::string& input) {
  if (commandLine.empty()) return std::nullopt;
  // Two pipes; the child inherits only its own ends (the system's handle list), so that it
  // holds no end of ours and the reads here see the end of its output when it ends.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr;
  HANDLE inWrite = nullptr;
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return std::nullopt;
  win32::UniqueHandle inTheirs(inRead);
  win32::UniqueHandle inOurs(inWrite);
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return std::nullopt;
  win32::UniqueHandle outOurs(outRead);
  win32::UniqueHandle outTheirs(outWrite);
  ::SetHandleInformation(inOurs.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outOurs.get(), HANDLE_FLAG_INHERIT, 0);

  HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<HANDLE> handles = {inTheirs.get(), outTheirs.get()};
  const bool passErrors = errors != nullptr && errors != INVALID_HANDLE_VALUE &&
                          ::SetHandleInformation(errors, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (passErrors) handles.push_back(errors);
  SIZE_T size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeBytes(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
  const bool listed =
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr);

  std::vector<char> line = Writable(commandLine);
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inTheirs.get();
  startup.StartupInfo.hStdOutput = outTheirs.get();
  startup.StartupInfo.hStdError = passErrors ? errors : nullptr;
  startup.lpAttributeList = listed ? attributes : nullptr;
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                       NORMAL_PRIORITY_CLASS | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                       nullptr, &startup.StartupInfo, &info);
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return std::nullopt;
  win32::UniqueHandle process(info.hProcess);
  win32::UniqueHandle thread(info.hThread);
  inTheirs.reset();
  outTheirs.reset();

  // The input is written from a thread of its own while the output is read here, so that
  // neither side waits for the other. A program that ends without reading it all makes the
  // write fail, no more.
  std::thread writer([&inOurs, &input] {
    DWORD written = 0;
    for (std::size_t sent = 0; sent < input.size(); sent += written) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - sent, 65536));
      if (!::WriteFile(inOurs.get(), input.data() + sent, chunk, &written, nullptr) ||
          written == 0) {
        break;
      }
    }
    inOurs.reset();
  });
  Captured captured;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(outOurs.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    captured.output.append(buffer, got);
  }
  writer.join();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  captured.exitCode = static_cast<int>(code);
  return captured;
}

std::string ReadStandardInput() {
  std::string text;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

bool WriteStandardOutput(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  for (std::size_t done = 0; done < text.size(); done += written) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 65536));
    if (!::WriteFile(out, text.data() + done, chunk, &written, nullptr) || written == 0) {
      return false;
    }
  }
  return true;
}

void PassTerminationSignal(int /*signal*/) {
  // No signals here: a request to close reaches the window as a message.
}

}  // namespace ql::process
