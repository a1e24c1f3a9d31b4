// The Windows half of kovftp's test support, for test programs that run under Wine. The FTP
// server stays the Linux program it is, started through testing/unix_host.h.
#include "testing/unix_host.h"

#include "platform/win32.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "kovftp/test_support.h"

#ifndef KOVFTP_SERVER_SCRIPT
#error "KOVFTP_SERVER_SCRIPT must name tools/ftpserver.py"
#endif
#ifndef KOVFTP_PYTHON
#error "KOVFTP_PYTHON must name the Python interpreter"
#endif

namespace ql::kovftp::testing {

namespace wine = ql::testing::wine;

// WinINet asks for the classic data connections, keeps the CR LF line ends of a text download
// (they are Windows's own) and has no TLS for FTP. Wine's WinINet goes on waiting for a silent
// data connection after its handle is closed.
const ClientTraits kClient = {"PASV", "PORT", "\r\n", false, false};

namespace {

std::runtime_error Failed(const std::string& what) {
  return std::runtime_error(what + ": " + win32::ErrorText(::GetLastError()));
}

bool SameName(const std::string& a, const std::string& b) {
  // Comparing the sizes first keeps std::equal from reading past the end of b. The casts are
  // needed because toupper is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// This process's environment with the changes, as CreateProcessA takes one. Names are the
// same whatever their letter case, as Windows has them.
std::string EnvironmentBlock(const EnvChanges& changes) {
  // The block is a run of NUL-terminated entries closed by an empty one, as in "A=1", NUL, "B=2",
  // NUL, NUL.
  std::string block;
  char* strings = ::GetEnvironmentStringsA();
  // Steps over each entry and its NUL until it meets the empty entry at the end. A null block from
  // the system is treated as having no entries.
  for (const char* entry = strings; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    std::string text = entry;
    // Entries of the form "=C:=C:\dir" keep each drive's folder; they have no name to change.
    std::string name = text.substr(0, text.find('=', 1));
    // Leaving out the old entry avoids having the name twice when the new value is added below,
    // and removes the variable when the change has no value.
    bool changed = std::any_of(changes.begin(), changes.end(),
                               [&](const auto& change) { return SameName(change.first, name); });
    if (!changed) block += text + '\0';
  }
  if (strings != nullptr) ::FreeEnvironmentStringsA(strings);
  for (const auto& [name, value] : changes) {
    if (value) block += name + "=" + *value + '\0';
  }
  return block + '\0';
}

win32::UniqueHandle OpenForChild(const std::string& path, DWORD access, DWORD disposition) {
  // TRUE makes the handle inheritable; without that the child could not use it as a standard
  // handle.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  // Sharing reads, writes and deletion lets the test open or remove the file while the child still
  // has it open.
  win32::UniqueHandle file(::CreateFileA(path.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw Failed("cannot open " + path);
  return file;
}

}  // namespace

struct FtpServerProcess::Process {
  // Empty before the server starts and after Stop.
  std::optional<wine::UnixProcess> server;
};

FtpServerProcess::FtpServerProcess(const std::string& root, const std::string& user,
                                   const std::string& password, const std::string& logPath,
                                   const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), logPath_(logPath) {
  // The server is a Linux program, so the root folder is given to it as a Unix path. Port 0 is
  // only what is asked for; the port in use is read from the server's first line.
  std::vector<std::string> argv = {KOVFTP_PYTHON, KOVFTP_SERVER_SCRIPT,
                                   "--root",      wine::UnixPath(root),
                                   "--user",      user,
                                   "--password",  password,
                                   "--port",      "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The log starts empty, as the POSIX side's does.
  WriteFile(logPath, "");
  process_->server.emplace(argv, "", logPath);
  // Waits up to 30 seconds. A missing line, or one that does not begin with "PORT ", leads to the
  // exception below; "PORT 40123" sets port_ to 40123.
  std::optional<std::string> line = process_->server->FirstLine(std::chrono::seconds(30));
  if (line && line->rfind("PORT ", 0) == 0) port_ = std::stoi(line->substr(5));
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("the FTP server did not start: " + line.value_or("") + Log());
  }
}

FtpServerProcess::~FtpServerProcess() {
  Stop();
}

void FtpServerProcess::Stop() {
  // Resetting an empty optional does nothing, so Stop may be called before the destructor calls it
  // again.
  process_->server.reset();
}

std::string FtpServerProcess::Log() const {
  return ReadFile(logPath_).value_or("");
}

// Looks for a direct child of this process by program name, given without ".exe" and in any letter
// case. The first match settles the result: when it cannot be opened or terminated the answer is
// false, and the search does not go on.
bool KillChildProgram(const std::string& name) {
  win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.ok()) return false;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32First(snapshot.get(), &entry); more;
       more = ::Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != self || !SameName(entry.szExeFile, name + ".exe")) continue;
    win32::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    return process.ok() && ::TerminateProcess(process.get(), 1);
  }
  return false;
}

struct Child::Process {
  win32::UniqueHandle handle;
  // Set by Kill, so that Wait does not pass off the code given to TerminateProcess as the child's
  // own exit code.
  bool killed = false;
};

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env,
             const std::string& outPath, const std::string& errPath)
    : process_(std::make_unique<Process>()),
      outPath_(outPath),
      errPath_(errPath),
      start_(std::chrono::steady_clock::now()) {
  win32::UniqueHandle in = OpenForChild("NUL", GENERIC_READ, OPEN_EXISTING);
  win32::UniqueHandle out = OpenForChild(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  win32::UniqueHandle err = OpenForChild(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  std::string line = wine::CommandLine(argv);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  // With no program name given, the system takes the program from the start of the command line.
  // TRUE hands down the inheritable handles, among them the three files opened above.
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        environment.data(), nullptr, &startup, &info)) {
    throw Failed("cannot start " + argv.at(0));
  }
  // Kept open for Wait, Kill and Id. The system keeps the exit code and memory figures of an ended
  // process while a handle to it is open.
  process_->handle.reset(info.hProcess);
  ::CloseHandle(info.hThread);
}

Child::~Child() {
  // Wait lets go of the handle, so this concerns only a child that was not waited for.
  if (process_->handle.ok()) {
    ::TerminateProcess(process_->handle.get(), 1);
    ::WaitForSingleObject(process_->handle.get(), 10 * 1000);
  }
}

void Child::Kill() {
  if (process_->handle.ok() && ::TerminateProcess(process_->handle.get(), 1)) {
    process_->killed = true;
  }
}

unsigned long Child::Id() const {
  return process_->handle.ok() ? ::GetProcessId(process_->handle.get()) : 0;
}

// Empty because Request throws for whatever name it is given here, so a test that goes through
// this list sends nothing.
std::vector<std::string> StopRequests() {
  return {};
}

void Child::Request(const std::string& request) {
  throw std::runtime_error("a test cannot send " + request + " here");
}

std::optional<bool> Child::Dumpable() const {
  // No value means the question has no answer here, which differs from false.
  return std::nullopt;
}

// Waits for the child to end, terminates it when the limit runs out, then gathers its result. Call
// it once per child, since it gives up the process handle.
ChildResult Child::Wait(std::chrono::seconds limit) {
  ChildResult result;
  HANDLE handle = process_->handle.get();
  // The limit counts from the start of the child. With a limit of 10 seconds and a child started 3
  // seconds ago, about 7000 ms are left; one started 12 seconds ago gives about -2000, which is
  // raised to 0 and only checks whether it has ended.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start_ + limit - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(handle, static_cast<DWORD>(std::max<long long>(0, left.count()))) ==
      WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(handle, 1);
    ::WaitForSingleObject(handle, 10 * 1000);
  }
  DWORD code = 0;
  // The exit code is taken only when the child ended by itself; after a timeout or a Kill the
  // field keeps its initial value.
  if (!result.timedOut && !process_->killed && ::GetExitCodeProcess(handle, &code)) {
    result.exitCode = static_cast<int>(code);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::GetProcessMemoryInfo(handle, &memory, sizeof memory)) {
    // The system counts in bytes: a peak of 8388608 becomes 8192 KiB.
    result.maxRssKiB = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  // Comes after the exit code and memory queries, which need the handle. From here on Id gives 0,
  // and Kill and the destructor do nothing.
  process_->handle.reset();
  result.elapsed = std::chrono::steady_clock::now() - start_;
  result.out = ReadFile(outPath_).value_or("");
  result.err = ReadFile(errPath_).value_or("");
  return result;
}

}  // namespace ql::kovftp::testing
