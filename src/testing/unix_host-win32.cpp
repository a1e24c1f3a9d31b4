// Linux programs started from a Windows test program under Wine. Wine starts a Unix
// executable named by its Windows path (Z:\usr\bin\python3) and hands it the standard streams
// of the call, provided a Unix descriptor stands behind them: Wine's pipes have none, its
// sockets do. So the host script's stdin and stdout are one end of a loopback connection,
// and the connection's end tells each side that the other has gone: Wine gives no process
// handle for a Unix program.
#include "testing/unix_host.h"

#include "platform/win32.h"

#include <stdexcept>

#ifndef QL_UNIX_HOST_SCRIPT
#error "QL_UNIX_HOST_SCRIPT must name tools/unix_host.py"
#endif
#ifndef QL_UNIX_PYTHON
#error "QL_UNIX_PYTHON must name the Linux Python interpreter"
#endif

namespace ql::testing::wine {

namespace {

// Programs started later must not inherit our end; the host script's end must be inherited.
void SetInherited(const Socket& s, bool inherited) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT,
                         inherited ? HANDLE_FLAG_INHERIT : 0);
}

// Two connected ends on loopback: Windows has no socketpair().
std::pair<Socket, Socket> ConnectedPair() {
  int port = 0;
  const Socket listener(loopback::Listen(port));
  Socket ours(loopback::Connect(port));
  Socket theirs(ours.ok() ? loopback::Accept(listener.get()) : loopback::kNoSocket);
  if (!theirs.ok()) throw std::runtime_error("cannot connect two sockets on 127.0.0.1");
  return {std::move(ours), std::move(theirs)};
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
    quoted.append(arg[i] == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    quoted += arg[i];
  }
  return quoted + "\"";
}

// Wine's exports for its file names. They are looked up at run time: Windows has none.
template <typename Fn>
Fn WineFunction(const char* name) {
  FARPROC f = ::GetProcAddress(::GetModuleHandleA("kernel32.dll"), name);
  if (f == nullptr) {
    throw std::runtime_error(
        "the tests' servers are Linux programs and run only when the tests run under Wine");
  }
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(f));
}

// The host script started as `mode out err argv...`, its stdin and stdout on a connection
// whose other end is returned.
Socket StartHost(const std::string& mode, const std::vector<std::string>& argv,
                 const std::string& outPath, const std::string& errPath) {
  const std::string python = WindowsPath(QL_UNIX_PYTHON);
  std::vector<std::string> args = {python, QL_UNIX_HOST_SCRIPT, mode,
                                   outPath.empty() ? "-" : UnixPath(outPath), UnixPath(errPath)};
  args.insert(args.end(), argv.begin(), argv.end());
  std::string line = CommandLine(args);

  auto [ours, theirs] = ConnectedPair();
  SetInherited(theirs, true);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = reinterpret_cast<HANDLE>(theirs.get());
  startup.hStdOutput = reinterpret_cast<HANDLE>(theirs.get());
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Detached: a Unix program started with a console to make gets /dev/null for stdin and
  // stdout from Wine.
  if (!::CreateProcessA(python.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start " + python + ": " + win32::ErrorText(::GetLastError()));
  }
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  return std::move(ours);
}

// Reads what arrives until the text holds a line feed, the connection ends or the time
// passes; false when no more will come (end or error).
bool ReadLine(const Socket& s, std::string& text, std::chrono::steady_clock::time_point until) {
  while (text.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return true;
    if (!loopback::Readable(s.get(), 200)) continue;
    char buf[256];
    const long n = loopback::Receive(s.get(), buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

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

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

UnixProcess::UnixProcess(const std::vector<std::string>& argv, const std::string& outPath,
                         const std::string& errPath)
    : line_(StartHost("serve", argv, outPath, errPath)) {}

std::optional<std::string> UnixProcess::FirstLine(std::chrono::seconds limit) {
  ReadLine(line_, pending_, std::chrono::steady_clock::now() + limit);
  const std::size_t end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void UnixProcess::Stop(std::chrono::seconds limit) {
  if (!line_.ok()) return;
  // The host sees the end of its input, ends the program and exits; the connection ends
  // once both have gone.
  loopback::SendAndFinish(line_.get(), "");
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string rest;
  while (ReadLine(line_, rest, until) && std::chrono::steady_clock::now() < until) rest.clear();
  line_.Reset();
}

std::optional<int> RunUnixProgram(const std::vector<std::string>& argv, const std::string& outPath,
                                  const std::string& errPath, std::chrono::seconds limit) {
  Socket line = StartHost("run", argv, outPath, errPath);
  std::string text;
  ReadLine(line, text, std::chrono::steady_clock::now() + limit);
  // Closing our end before the report ends the program, if it still runs.
  line.Reset();
  if (text.rfind("EXIT ", 0) != 0) return std::nullopt;
  return std::stoi(text.substr(5));
}

}  // namespace ql::testing::wine
