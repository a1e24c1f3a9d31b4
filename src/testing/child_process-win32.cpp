// Children of a Windows test program. Pipes are not offered: the tests that read a child's
// first line start Linux servers, which run through testing/unix_host.h under Wine.
#include "testing/child_process.h"

#include "platform/win32.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "testing/unix_host.h"

namespace ql::testing {

namespace {

// Reads the calling thread's last error, so it must come before another API call can replace it.
std::runtime_error Failed(const std::string& what) {
  return std::runtime_error(what + ": " + win32::ErrorText(::GetLastError()));
}

// toupper is undefined for negative values, which a plain char above 0x7f can be; hence the casts.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// This process's environment with the changes, as CreateProcessA takes one. Names are the
// same whatever their letter case, as Windows has them.
std::string EnvironmentBlock(const EnvChanges& changes) {
  std::string block;
  char* strings = ::GetEnvironmentStringsA();
  // The block is a run of zero-terminated strings closed by an empty one, so each step skips the
  // text and its terminator.
  for (const char* entry = strings; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    // The search for '=' starts at index 1: "=C:=C:\dir" gives the name "=C:", where a search from
    // 0 would give an empty one. "PATH=x" gives "PATH" either way.
    std::string text = entry;
    // Entries of the form "=C:=C:\dir" keep each drive's folder; they have no name to change.
    std::string name = text.substr(0, text.find('=', 1));
    bool changed = std::any_of(changes.begin(), changes.end(),
                               [&](const auto& change) { return SameName(change.first, name); });
    // The appended '\0' becomes part of the std::string and separates this entry from the next.
    if (!changed) block += text + '\0';
  }
  if (strings != nullptr) ::FreeEnvironmentStringsA(strings);
  for (const auto& [name, value] : changes) {
    if (value) block += name + "=" + *value + '\0';
  }
  // One more zero closes the list: A=1 and B=2 become "A=1\0B=2\0\0".
  return block + '\0';
}

// An inheritable handle on the file for one of the child's streams.
win32::UniqueHandle OpenForChild(const Stream& s, bool input) {
  // The TRUE makes the handle inheritable; without it the child could not use the handle it is
  // given in STARTUPINFO.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  std::string path = s.path;
  // These first values are the ones for kWriteFile: CREATE_ALWAYS empties a file that exists. The
  // other kinds replace what differs.
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (s.kind) {
    case Stream::Kind::kNull:
      path = "NUL";
      access = input ? GENERIC_READ : GENERIC_WRITE;
      disposition = OPEN_EXISTING;
      break;
    case Stream::Kind::kReadFile:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Stream::Kind::kWriteFile:
      break;
    case Stream::Kind::kAppendFile:
      // Append access without general write access sends each write to the end of the file, and
      // OPEN_ALWAYS keeps what it already holds.
      access = FILE_APPEND_DATA;
      disposition = OPEN_ALWAYS;
      break;
    case Stream::Kind::kPipe:
    case Stream::Kind::kAsStdout:
      throw std::runtime_error("a Windows test cannot pipe a child's streams");
  }
  // With full sharing, the file can be opened again or deleted while the child still has it open.
  win32::UniqueHandle file(::CreateFileA(path.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw Failed("cannot open " + path);
  return file;
}

}  // namespace

struct ChildProcess::Process {
  win32::UniqueHandle handle;
  // TerminateProcess gives the child exit code 1, the same as a program that returns 1, so Wait()
  // needs this flag to tell them apart.
  bool killed = false;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Redirects& io,
                           const EnvChanges& env)
    : process_(std::make_unique<Process>()), io_(io), start_(std::chrono::steady_clock::now()) {
  win32::UniqueHandle in = OpenForChild(io.in, true);
  win32::UniqueHandle out = OpenForChild(io.out, false);
  win32::UniqueHandle err;
  // For kAsStdout err stays empty, and the startup data below gives stdout's handle to both
  // streams.
  if (io.err.kind != Stream::Kind::kAsStdout) err = OpenForChild(io.err, false);
  std::string line = wine::CommandLine(argv);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.ok() ? err.get() : out.get();
  PROCESS_INFORMATION info{};
  // With no program name given, Windows takes it from the start of the command line. The TRUE lets
  // the child inherit the stream handles.
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        environment.data(), nullptr, &startup, &info)) {
    throw Failed("cannot start " + argv.at(0));
  }
  // The process handle is kept until Wait() resets it, and while it is open Windows does not give
  // the process id to another process.
  process_->handle.reset(info.hProcess);
  ::CloseHandle(info.hThread);
}

ChildProcess::~ChildProcess() {
  // TerminateProcess only starts the end, so the destructor waits up to 10 seconds for it to
  // happen.
  if (process_->handle.ok()) {
    ::TerminateProcess(process_->handle.get(), 1);
    ::WaitForSingleObject(process_->handle.get(), 10 * 1000);
  }
}

void ChildProcess::Kill() {
  // The call fails for a child that has already ended; killed then stays false and Wait() reports
  // the real exit code.
  if (process_->handle.ok() && ::TerminateProcess(process_->handle.get(), 1)) {
    process_->killed = true;
  }
}

unsigned long ChildProcess::Id() const {
  return process_->handle.ok() ? ::GetProcessId(process_->handle.get()) : 0;
}

std::vector<std::string> StopRequests() {
  return {};
}

void ChildProcess::Request(const std::string& request) {
  throw std::runtime_error("a test cannot send " + request + " here");
}

std::optional<bool> ChildProcess::Dumpable() const {
  return std::nullopt;
}

std::string ChildProcess::FirstLine(std::chrono::seconds) {
  throw std::runtime_error("the child's stdout is not a pipe");
}

void ChildProcess::CloseInput() {}

ChildResult ChildProcess::Wait(std::chrono::seconds limit) {
  ChildResult result;
  HANDLE handle = process_->handle.get();
  if (!process_->handle.ok()) throw std::runtime_error("the child has been waited for already");
  // Negative once the deadline, counted from the child's start, has passed. It is raised to 0
  // below because -1 cast to DWORD is INFINITE, a wait without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start_ + limit - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(handle, static_cast<DWORD>(std::max<long long>(0, left.count()))) ==
      WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(handle, 1);
    ::WaitForSingleObject(handle, 10 * 1000);
  }
  DWORD code = 0;
  // After a time-out or Kill() the code would be the 1 passed to TerminateProcess, so exitCode
  // stays empty.
  if (!result.timedOut && !process_->killed && ::GetExitCodeProcess(handle, &code)) {
    result.exitCode = static_cast<int>(code);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  // The peak is in bytes: 2097152 becomes 2048 KiB.
  if (::GetProcessMemoryInfo(handle, &memory, sizeof memory)) {
    result.maxRssKiB = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  // The exit code and memory figures are read through the handle, so it is released only now. From
  // here Id() gives 0 and another Wait() throws.
  process_->handle.reset();
  result.elapsed = std::chrono::steady_clock::now() - start_;
  CaptureOutput(result);
  return result;
}

bool KillChildProgram(const std::string& name) {
  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return false;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more;
       more = ::Process32Next(snapshot.get(), &entry)) {
    // szExeFile includes the suffix, so a name of "tool" matches "Tool.exe", and only among direct
    // children of this process.
    if (entry.th32ParentProcessID != self || !SameName(entry.szExeFile, name + ".exe")) continue;
    win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    // The first match decides the result; further children of the same name are left running.
    return process.ok() && ::TerminateProcess(process.get(), 1);
  }
  return false;
}

bool ChildProcess::WaitUntilStopped(std::chrono::seconds /*limit*/) {
  throw std::runtime_error("a Windows program does not stop itself");
}

void ChildProcess::Continue() {
  throw std::runtime_error("a Windows program does not stop itself");
}

}  // namespace ql::testing
