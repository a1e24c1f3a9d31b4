// The Windows half of kovftp's test support, for test programs that run under Wine.
//
// The FTP server stays the Linux program it is. Wine starts a Unix executable named by its
// Windows path (Z:\bin\sh) and hands it the standard input and output of the call, provided
// a Unix descriptor stands behind them: Wine's pipes have none, its sockets do. So the
// server's stdin and stdout are one end of a loopback connection: the server writes its
// "PORT n" line there, and it ends when the other end closes, which also happens when the
// test program dies. Its stderr stays Wine's own, so a shell sends it to the log file.
// Wine gives no process handle for a Unix program; the server's port going dead is the sign
// that it has gone.
// Winsock's header before the system's main header, which would otherwise bring the old one.
#include <winsock2.h>

#include "platform/win32.h"

#include <psapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "kovftp/test_support.h"

#ifndef KOVFTP_SERVER_SCRIPT
#error "KOVFTP_SERVER_SCRIPT must name tools/ftpserver.py"
#endif
#ifndef KOVFTP_PYTHON
#error "KOVFTP_PYTHON must name the Python interpreter"
#endif

namespace ql::kovftp::testing {

// WinINet asks for the classic data connections, keeps the CR LF line ends of a text download
// (they are Windows's own) and has no TLS for FTP.
const ClientTraits kClient = {"PASV", "PORT", "\r\n", false};

namespace {

std::runtime_error Failed(const std::string& what, DWORD code) {
  return std::runtime_error(what + ": " + win32::ErrorText(code));
}

std::runtime_error Failed(const std::string& what) {
  return Failed(what, ::GetLastError());
}

void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw Failed("WSAStartup", static_cast<DWORD>(started));
}

/// Owns a socket.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET s) : s_(s) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  UniqueSocket(UniqueSocket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = other.s_;
      other.s_ = INVALID_SOCKET;
    }
    return *this;
  }
  ~UniqueSocket() { Reset(); }

  [[nodiscard]] SOCKET get() const { return s_; }
  [[nodiscard]] bool ok() const { return s_ != INVALID_SOCKET; }
  void Reset() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

void SetInherited(SOCKET s, bool inherited) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT,
                         inherited ? HANDLE_FLAG_INHERIT : 0);
}

UniqueSocket NewSocket() {
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!s.ok()) throw Failed("socket", static_cast<DWORD>(::WSAGetLastError()));
  // Children started later must not hold it open.
  SetInherited(s.get(), false);
  return s;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  addr.sin_port = ::htons(static_cast<u_short>(port));
  return addr;
}

int PortOf(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw Failed("getsockname", static_cast<DWORD>(::WSAGetLastError()));
  }
  return ::ntohs(addr.sin_port);
}

// Two connected ends on loopback: Windows has no socketpair().
std::pair<UniqueSocket, UniqueSocket> ConnectedPair() {
  StartWinsock();
  UniqueSocket listener = NewSocket();
  sockaddr_in addr = Loopback(0);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    throw Failed("bind", static_cast<DWORD>(::WSAGetLastError()));
  }
  addr = Loopback(PortOf(listener.get()));
  UniqueSocket ours = NewSocket();
  if (::connect(ours.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Failed("connect", static_cast<DWORD>(::WSAGetLastError()));
  }
  UniqueSocket theirs(::accept(listener.get(), nullptr, nullptr));
  if (!theirs.ok()) throw Failed("accept", static_cast<DWORD>(::WSAGetLastError()));
  SetInherited(theirs.get(), false);
  return {std::move(ours), std::move(theirs)};
}

bool PortAnswers(int port) {
  UniqueSocket s = NewSocket();
  sockaddr_in addr = Loopback(port);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// One argument of a command line, quoted so that the C runtime's split gives it back.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += arg[i];
  }
  return quoted + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

// A word for the POSIX shell.
std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Wine's exports for its file names. They are looked up at run time: Windows has none.
template <typename Fn>
Fn WineFunction(const char* name) {
  FARPROC f = ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), name);
  if (f == nullptr) {
    throw std::runtime_error(
        "the test FTP server is a Linux program and runs only when the tests run under Wine");
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
}

std::string UnixPath(const std::string& windowsPath) {
  using Fn = char*(CDECL*)(const WCHAR*);
  static const Fn toUnix = WineFunction<Fn>("wine_get_unix_file_name");
  int n = ::MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, windowsPath.c_str(), -1, wide.data(), n);
  char* unix = toUnix(wide.c_str());
  if (unix == nullptr) throw std::runtime_error("Wine has no Unix name for " + windowsPath);
  std::string path = unix;
  ::HeapFree(::GetProcessHeap(), 0, unix);
  return path;
}

std::string WindowsPath(const std::string& unixPath) {
  using Fn = WCHAR*(CDECL*)(const char*);
  static const Fn toWindows = WineFunction<Fn>("wine_get_dos_file_name");
  WCHAR* wide = toWindows(unixPath.c_str());
  if (wide == nullptr) throw std::runtime_error("Wine has no Windows name for " + unixPath);
  int n = ::WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide, -1, path.data(), n, nullptr, nullptr);
  ::HeapFree(::GetProcessHeap(), 0, wide);
  path.resize(path.find('\0'));
  return path;
}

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
  for (const char* entry = strings; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    std::string text = entry;
    // Entries of the form "=C:=C:\dir" keep each drive's folder; they have no name to change.
    std::string name = text.substr(0, text.find('=', 1));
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
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  win32::UniqueHandle file(::CreateFileA(path.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.ok()) throw Failed("cannot open " + path);
  return file;
}

}  // namespace

struct FtpServerProcess::Process {
  UniqueSocket line;  // the server's stdin and stdout
};

FtpServerProcess::FtpServerProcess(const std::string& root, const std::string& user,
                                   const std::string& password, const std::string& logPath,
                                   const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), logPath_(logPath) {
  std::vector<std::string> argv = {
      KOVFTP_PYTHON, KOVFTP_SERVER_SCRIPT, "--root", UnixPath(root), "--user",
      user,          "--password",         password, "--port",       "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string script = "exec";
  for (const std::string& arg : argv) script += " " + ShellQuote(arg);
  script += " 2>" + ShellQuote(UnixPath(logPath));
  const std::string shell = WindowsPath("/bin/sh");
  std::string line = CommandLine({shell, "-c", script});

  auto [ours, theirs] = ConnectedPair();
  SetInherited(theirs.get(), true);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reinterpret_cast<HANDLE>(theirs.get());
  startup.hStdOutput = reinterpret_cast<HANDLE>(theirs.get());
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Detached: a Unix program started with a console to make gets /dev/null for stdin and
  // stdout from Wine.
  if (!::CreateProcessA(shell.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
    throw Failed("cannot start the FTP server with " + shell);
  }
  win32::UniqueHandle processHandle(info.hProcess);
  win32::UniqueHandle threadHandle(info.hThread);
  theirs.Reset();
  process_->line = std::move(ours);

  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(process_->line.get(), &readable);
    timeval wait{0, 200 * 1000};
    if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    char buf[256];
    int n = ::recv(process_->line.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.rfind("PORT ", 0) == 0) port_ = std::stoi(text.substr(5));
  if (port_ <= 0) {
    std::string log = Log();
    Stop();
    throw std::runtime_error("the FTP server did not start: " + text + log);
  }
}

FtpServerProcess::~FtpServerProcess() {
  Stop();
}

void FtpServerProcess::Stop() {
  if (!process_->line.ok()) return;
  process_->line.Reset();
  if (port_ <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PortAnswers(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FtpServerProcess::Log() const {
  return ReadFile(logPath_).value_or("");
}

int UnusedPort() {
  StartWinsock();
  UniqueSocket s = NewSocket();
  sockaddr_in addr = Loopback(0);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw Failed("bind", static_cast<DWORD>(::WSAGetLastError()));
  }
  return PortOf(s.get());
}

struct Child::Process {
  win32::UniqueHandle handle;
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
  std::string line = CommandLine(argv);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.get();
  startup.hStdOutput = out.get();
  startup.hStdError = err.get();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        environment.data(), nullptr, &startup, &info)) {
    throw Failed("cannot start " + argv.at(0));
  }
  process_->handle.reset(info.hProcess);
  ::CloseHandle(info.hThread);
}

Child::~Child() {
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

ChildResult Child::Wait(std::chrono::seconds limit) {
  ChildResult result;
  HANDLE handle = process_->handle.get();
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start_ + limit - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(handle, static_cast<DWORD>(std::max<long long>(0, left.count()))) ==
      WAIT_TIMEOUT) {
    result.timedOut = true;
    ::TerminateProcess(handle, 1);
    ::WaitForSingleObject(handle, 10 * 1000);
  }
  DWORD code = 0;
  if (!result.timedOut && !process_->killed && ::GetExitCodeProcess(handle, &code)) {
    result.exitCode = static_cast<int>(code);
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (::GetProcessMemoryInfo(handle, &memory, sizeof memory)) {
    result.maxRssKiB = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  }
  process_->handle.reset();
  result.elapsed = std::chrono::steady_clock::now() - start_;
  result.out = ReadFile(outPath_).value_or("");
  result.err = ReadFile(errPath_).value_or("");
  return result;
}

ChildResult Run(const std::vector<std::string>& argv, const EnvChanges& env,
                const std::string& folder, std::chrono::seconds limit) {
  Child child(argv, env, folder + "\\child.out", folder + "\\child.err");
  return child.Wait(limit);
}

}  // namespace ql::kovftp::testing
