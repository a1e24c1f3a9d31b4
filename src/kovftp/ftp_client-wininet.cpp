// The FTP client on WinINet's FTP calls, for the Windows build. One WinINet session and one
// FTP connection serve the whole run, so the login is kept from one file to the next; after
// a failure that may have left the control connection out of step, the next file connects
// afresh.
//
// WinINet's FTP has no TLS: the account and the files cross the network as they are, and
// FTPCAFile means nothing here. (The POSIX client takes TLS whenever a server offers it.) A
// server that insists on TLS refuses the login, and with FTPRequireTLS=TRUE this client
// refuses every login itself, before it connects.
//
// WinINet is handed the password at every login (the first, and each after a lost
// connection), so the client keeps it for the run, encrypted with CryptProtectMemory under a
// key the system holds outside this process; it is readable only for the moment of a login.
//
// FTPProxy, when set, is WinINet's named proxy, as it stands. WinINet's FTP calls cannot go
// through an HTTP proxy the way the POSIX client tunnels through one, and Wine's WinINet
// leaves the proxy out of FTP altogether and connects to the server itself.
#include "platform/win32.h"

#include <dpapi.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "formats/credentials.h"
#include "kovftp/ftp_client.h"
#include "kovftp/kovftp_args.h"

namespace ql::kovftp {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Wine's WinINet fills the whole buffer before InternetReadFile returns, so the size asked
// for decides how often progress shows and how long one call may take on a slow line. Each
// read is sized to take about kReadTarget at the rate of the one before.
constexpr std::size_t kMinRead = 16 * 1024;
constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kMaxRead = 1024 * 1024;
constexpr milliseconds kReadTarget{200};
constexpr std::size_t kWriteChunk = 64 * 1024;

// WinINet's own time-outs end most waits; the watchdog steps in only this much later, so that
// WinINet's error (the more precise) is the one normally seen.
constexpr milliseconds kWatchdogSlack{5000};
// A call that even closing its handle does not end gets this long before the run gives up.
constexpr milliseconds kWatchdogGrace{15000};

/// Owns a WinINet handle. A handle the watchdog has closed is given up with release(), never
/// closed twice; reset() closes it now (an FTP file handle reads the server's reply to the
/// transfer).
using InternetHandle = win32::Owned<HINTERNET, ::InternetCloseHandle>;

// Breaks off a WinINet call that waits too long. WinINet's time-outs do not reach every wait
// (Wine's waits for the bytes of a data connection have none), and closing the handle a call
// is blocked on is the documented way to end it from another thread. Where even that does not
// end the call, the run cannot go on: the program gives up with exit code 1 and leaves the
// .part file, as a run that was killed does.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  /// Closes handle when limit passes before Stop().
  void Start(HINTERNET handle, milliseconds limit, std::string what) {
    std::lock_guard lock(mutex_);
    handle_ = handle;
    limit_ = limit + kWatchdogSlack;
    deadline_ = Clock::now() + limit_;
    what_ = std::move(what);
    fired_ = false;
    armed_ = true;
    wake_.notify_all();
  }

  /// Ends the watch. True when the watchdog closed the handle: the call failed for that, and
  /// the handle must not be closed again.
  bool Stop() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    return fired_;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
      if (!armed_) {
        wake_.wait(lock);
      } else if (!fired_) {
        if (Clock::now() < deadline_) {
          wake_.wait_until(lock, deadline_);
          continue;
        }
        fired_ = true;
        ::InternetCloseHandle(handle_);
        deadline_ = Clock::now() + kWatchdogGrace;
      } else if (Clock::now() < deadline_) {
        wake_.wait_until(lock, deadline_);
      } else {
        std::fprintf(stderr,
                     "kovftp: %s: nothing for %lld s, and the transfer cannot be broken off; "
                     "giving up\n",
                     what_.c_str(),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::seconds>(limit_).count()));
        std::fflush(stderr);
        // Not ExitProcess: the blocked thread may hold locks that ending the libraries waits on.
        ::TerminateProcess(::GetCurrentProcess(), 1);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool armed_ = false;
  bool fired_ = false;
  HINTERNET handle_ = nullptr;
  milliseconds limit_{0};
  Clock::time_point deadline_;
  std::string what_;
  std::thread thread_;  // last: it starts with everything above in place
};

// Watches one call; the watch ends with the object or with End().
class Watch {
 public:
  Watch(Watchdog& dog, HINTERNET handle, milliseconds limit, std::string what) : dog_(dog) {
    dog_.Start(handle, limit, std::move(what));
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (active_) (void)dog_.Stop();
  }
  /// True when the watchdog closed the handle.
  bool End() {
    active_ = false;
    return dog_.Stop();
  }

 private:
  Watchdog& dog_;
  bool active_ = true;
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// WinINet's own numbers (12000 and up) are described by wininet.dll, not by the system's
// message table.
std::string ErrorText(DWORD error) {
  HMODULE wininet = ::GetModuleHandleA("wininet.dll");
  std::string text;
  if (error >= INTERNET_ERROR_BASE && error <= INTERNET_ERROR_LAST && wininet != nullptr) {
    char* buffer = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               wininet, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    if (n != 0 && buffer != nullptr) text = Trimmed(std::string(buffer, n));
    if (buffer != nullptr) ::LocalFree(buffer);
  } else {
    text = win32::ErrorText(error);
  }
  if (text.empty()) text = "WinINet error";
  return text + " (" + std::to_string(error) + ")";
}

// The server's last reply on this thread's connection, every line of it.
std::string LastResponse() {
  std::vector<char> text(1024);
  for (;;) {
    DWORD code = 0;
    auto size = static_cast<DWORD>(text.size());
    if (::InternetGetLastResponseInfoA(&code, text.data(), &size)) {
      return Trimmed(std::string(text.data(), size));
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= text.size()) return "";
    text.resize(size + 1);
  }
}

// The code of the reply's last line ("213 5000" gives 213); 0 when there is none.
int ReplyCode(const std::string& response) {
  std::size_t start = response.rfind('\n');
  start = start == std::string::npos ? 0 : start + 1;
  if (response.size() < start + 3) return 0;
  int code = 0;
  for (std::size_t i = start; i < start + 3; ++i) {
    char c = response[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// A multi-line reply as one line, for messages.
std::string OneLine(const std::string& response) {
  std::string line;
  for (char c : response) {
    if (c == '\r') continue;
    line += c == '\n' ? ' ' : c;
  }
  return line;
}

// The password, encrypted for this process between logins.
class SealedPassword {
 public:
  explicit SealedPassword(Secret password)
      : size_(password.size()),
        sealed_(
            (password.size() / CRYPTPROTECTMEMORY_BLOCK_SIZE + 1) * CRYPTPROTECTMEMORY_BLOCK_SIZE,
            '\0') {
    std::copy(password.view().begin(), password.view().end(), sealed_.begin());
    password.Wipe();
    if (!::CryptProtectMemory(sealed_.data(), static_cast<DWORD>(sealed_.size()),
                              CRYPTPROTECTMEMORY_SAME_PROCESS)) {
      const DWORD error = ::GetLastError();
      WipeBytes(sealed_.data(), sealed_.size());
      throw std::runtime_error("cannot protect the password in memory: " + win32::ErrorText(error));
    }
  }
  SealedPassword(const SealedPassword&) = delete;
  SealedPassword& operator=(const SealedPassword&) = delete;
  ~SealedPassword() { WipeBytes(sealed_.data(), sealed_.size()); }

  /// The password, readable for as long as the result lives; nullopt with error set when
  /// the system will not decrypt it.
  [[nodiscard]] std::optional<Secret> Open(std::string& error) const {
    std::vector<char> plain(sealed_);
    std::optional<Secret> password;
    if (::CryptUnprotectMemory(plain.data(), static_cast<DWORD>(plain.size()),
                               CRYPTPROTECTMEMORY_SAME_PROCESS)) {
      password.emplace(std::string_view(plain.data(), size_));
    } else {
      error = win32::ErrorText(::GetLastError());
    }
    WipeBytes(plain.data(), plain.size());
    return password;
  }

 private:
  std::size_t size_;
  std::vector<char> sealed_;  // a whole number of the encryption's blocks
};

struct Target {
  std::string host;
  INTERNET_PORT port = INTERNET_DEFAULT_FTP_PORT;
  std::string path;  // decoded, as the server names the file
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes apart the ftp://host:port/path that FtpUrl() builds.
std::optional<Target> ParseUrl(const std::string& url) {
  const std::string scheme = "ftp://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return std::nullopt;
  std::string authority = url.substr(scheme.size(), slash - scheme.size());
  Target t;
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int n = std::stoi(port);
    if (n < 1 || n > 65535) return std::nullopt;
    t.port = static_cast<INTERNET_PORT>(n);
  }
  for (std::size_t i = slash; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && HexValue(url[i + 1]) >= 0 &&
        HexValue(url[i + 2]) >= 0) {
      t.path += static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]));
      i += 2;
    } else {
      t.path += url[i];
    }
  }
  return t;
}

// The folders above a server path, outermost first ("/A/B/C.EXE" gives "/A", "/A/B").
std::vector<std::string> FoldersOf(const std::string& path) {
  std::vector<std::string> folders;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    folders.push_back(path.substr(0, at));
  }
  return folders;
}

std::size_t NextReadSize(std::size_t got, Clock::duration took) {
  auto ms = std::max<long long>(1, std::chrono::duration_cast<milliseconds>(took).count());
  auto wanted = static_cast<std::size_t>(static_cast<long long>(got) * kReadTarget.count() / ms);
  wanted = std::clamp(wanted, kMinRead, kMaxRead);
  return wanted - wanted % 4096;
}

// What one FTP command got back.
struct Reply {
  bool answered = false;  // false: the connection failed before any reply
  int code = 0;
  std::string text;  // the server's reply, or WinINet's description of the failure
};

class WinInetFtpClient final : public FtpClient {
 public:
  explicit WinInetFtpClient(ClientOptions options)
      : options_(std::move(options)), password_(std::move(options_.password)) {
    if (std::string error; !OpenSession(error)) {
      throw std::runtime_error("cannot start WinINet: " + error);
    }
  }

  WinInetFtpClient(const WinInetFtpClient&) = delete;
  WinInetFtpClient& operator=(const WinInetFtpClient&) = delete;

  TransferResult Download(const std::string& url, std::int64_t offset, ByteSink& sink,
                          const ProgressFn& progress) override {
    return Finish(DoDownload(url, offset, sink, progress));
  }

  TransferResult Upload(const std::string& url, ByteSource& source, std::int64_t size,
                        const ProgressFn& progress) override {
    return Finish(DoUpload(url, source, size, progress));
  }

  TransferResult Size(const std::string& url, std::optional<std::int64_t>& size) override {
    return Finish(DoSize(url, size));
  }

 private:
  milliseconds ConnectLimit() const { return options_.connectTimeout + options_.responseTimeout; }
  milliseconds ResponseLimit() const { return options_.responseTimeout; }
  milliseconds StallLimit() const { return options_.stallTimeout; }

  bool OpenSession(std::string& error) {
    connection_.reset();
    const bool direct = options_.proxy.empty();
    session_.reset(::InternetOpenA("kovftp",
                                   direct ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PROXY,
                                   direct ? nullptr : options_.proxy.c_str(), nullptr, 0));
    if (!session_) {
      error = ErrorText(::GetLastError());
      return false;
    }
    auto set = [&](DWORD option, milliseconds value) {
      auto ms = static_cast<DWORD>(value.count());
      ::InternetSetOptionA(session_.get(), option, &ms, sizeof ms);
    };
    set(INTERNET_OPTION_CONNECT_TIMEOUT, options_.connectTimeout);
    set(INTERNET_OPTION_RECEIVE_TIMEOUT, options_.responseTimeout);
    set(INTERNET_OPTION_SEND_TIMEOUT, options_.responseTimeout);
    set(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, options_.stallTimeout);
    set(INTERNET_OPTION_DATA_SEND_TIMEOUT, options_.stallTimeout);
    return true;
  }

  TransferResult Finish(TransferResult result) const {
    result.message = HideCredentials(result.message);
    return result;
  }

  // The trace shows what WinINet is asked to send and what the server answers; WinINet does
  // not show its own traffic.
  void Trace(const std::string& line) const {
    if (!options_.trace) return;
    const std::string text = HideCredentials(line);
    // A reply of several lines shows as several trace lines, each with the same mark.
    const std::string mark = text.substr(0, 2);
    for (std::size_t start = 0;;) {
      std::size_t end = text.find('\n', start);
      std::string part = Trimmed(text.substr(start, end == std::string::npos ? end : end - start));
      std::fprintf(stderr, "kovftp: trace: %s%s\n", start == 0 ? "" : mark.c_str(), part.c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // After a failure that may leave the control connection out of step, the next file starts
  // on a new one.
  void DropConnection() {
    connection_.reset();
    connectedTo_.clear();
  }

  // A watched call's handle was closed by the watchdog: it and everything below it is gone.
  void LostSession() {
    (void)session_.release();
    (void)connection_.release();
    connectedTo_.clear();
  }
  void LostConnection() {
    (void)connection_.release();
    connectedTo_.clear();
  }

  // The watchdog broke the call off, limit and its slack after it began.
  TransferResult TimedOut(const std::string& what, milliseconds limit) const {
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(limit + kWatchdogSlack);
    return {Failure::kTransient,
            what + ": no answer within " + std::to_string(waited.count()) + " s"};
  }

  TransferResult Connect(const Target& target) {
    const std::string where = target.host + ":" + std::to_string(target.port);
    if (options_.requireTls) {
      return {Failure::kRunFinal,
              "FTPRequireTLS=TRUE, but FTP on Windows (WinINet) has no TLS: no login is made, "
              "so that the account never crosses the network unprotected"};
    }
    if (connection_ && connectedTo_ == where) return {};
    DropConnection();
    if (!session_) {
      if (std::string error; !OpenSession(error)) {
        return {Failure::kRunFinal, "cannot start WinINet: " + error};
      }
    }
    Trace("* connecting to " + where);
    Trace("> USER " + (options_.user.empty() ? std::string("anonymous") : options_.user));
    Trace("> PASS ****");
    std::string unsealError;
    std::optional<Secret> password = password_.Open(unsealError);
    if (!password) return {Failure::kRunFinal, "cannot decrypt the password: " + unsealError};
    Watch watch(dog_, session_.get(), ConnectLimit(), "connecting to " + where);
    InternetHandle connection(
        ::InternetConnectA(session_.get(), target.host.c_str(), target.port,
                           options_.user.empty() ? nullptr : options_.user.c_str(),
                           options_.user.empty() ? nullptr : password->c_str(),
                           INTERNET_SERVICE_FTP, options_.passive ? INTERNET_FLAG_PASSIVE : 0, 0));
    const DWORD error = connection ? 0 : ::GetLastError();
    password->Wipe();
    const std::string response = LastResponse();
    if (watch.End()) {
      (void)connection.release();
      LostSession();
      TransferResult r = TimedOut("cannot connect to " + where, ConnectLimit());
      r.failure = Failure::kUnreachable;
      return r;
    }
    if (connection || error == ERROR_INTERNET_EXTENDED_ERROR ||
        error == ERROR_INTERNET_LOGIN_FAILURE) {
      Trace("< " + response);
    }
    if (connection) {
      connection_ = std::move(connection);
      connectedTo_ = where;
      return {};
    }
    // The last reply is the server's word on this attempt only when WinINet says it passes
    // one on; otherwise it may be left from an earlier connection.
    const bool replied =
        error == ERROR_INTERNET_EXTENDED_ERROR || error == ERROR_INTERNET_LOGIN_FAILURE;
    const int code = replied ? ReplyCode(response) : 0;
    const std::string why = code != 0 ? OneLine(response) : ErrorText(error);
    if (error == ERROR_INTERNET_LOGIN_FAILURE || code == 530) {
      return {Failure::kRunFinal, "Login denied by " + where + " (" + why + ")"};
    }
    if (code / 100 == 4) return {Failure::kTransient, "cannot log in to " + where + ": " + why};
    if (code != 0) return {Failure::kRunFinal, "cannot log in to " + where + ": " + why};
    // No FTP reply at all: the server is not there, or not answering.
    return {Failure::kUnreachable, "cannot connect to " + where + ": " + why};
  }

  // A command on the control connection. A failure without a reply drops the connection.
  Reply Command(const std::string& command) {
    Trace("> " + command);
    Watch watch(dog_, connection_.get(), ResponseLimit(), command);
    const BOOL ok = ::FtpCommandA(connection_.get(), FALSE, FTP_TRANSFER_TYPE_BINARY,
                                  command.c_str(), 0, nullptr);
    const DWORD error = ok ? 0 : ::GetLastError();
    Reply reply;
    reply.text = LastResponse();
    if (watch.End()) {
      LostConnection();
      reply.text = "no answer to " + command;
      return reply;
    }
    reply.code = ReplyCode(reply.text);
    reply.answered = (ok || error == ERROR_INTERNET_EXTENDED_ERROR) && reply.code != 0;
    if (reply.answered) {
      Trace("< " + reply.text);
      reply.text = OneLine(reply.text);
    } else {
      reply.text = ErrorText(error);
      DropConnection();
    }
    return reply;
  }

  // The file's size from SIZE, when the server tells it. That the file is missing is left for
  // the transfer command to find: some servers refuse SIZE for files they will still send.
  std::optional<std::int64_t> AskSize(const std::string& path, TransferResult& failure) {
    // SIZE counts bytes only in binary type.
    Reply type = Command("TYPE I");
    if (!type.answered) {
      failure = {Failure::kTransient, "the connection failed: " + type.text};
      return std::nullopt;
    }
    Reply size = Command("SIZE " + path);
    if (!size.answered) {
      failure = {Failure::kTransient, "the connection failed: " + size.text};
      return std::nullopt;
    }
    if (size.code != 213) return std::nullopt;
    std::string digits = size.text.size() > 4 ? size.text.substr(4) : "";
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(digits);
  }

  // SIZE alone: here a file the server says it does not have is the answer.
  TransferResult DoSize(const std::string& url, std::optional<std::int64_t>& size) {
    std::optional<Target> target = ParseUrl(url);
    if (!target) return {Failure::kRunFinal, "not an FTP address: " + url};
    if (TransferResult r = Connect(*target); !r.ok()) return r;
    if (Reply type = Command("TYPE I"); !type.answered) {
      return {Failure::kTransient, "the connection failed: " + type.text};
    }
    Reply reply = Command("SIZE " + target->path);
    if (!reply.answered) return {Failure::kTransient, "the connection failed: " + reply.text};
    if (reply.code == 213) {
      std::string digits = reply.text.size() > 4 ? reply.text.substr(4) : "";
      if (!digits.empty() && digits.size() <= 18 &&
          digits.find_first_not_of("0123456789") == std::string::npos) {
        size = std::stoll(digits);
      }
      return {};
    }
    if (reply.code == 550) {
      return {Failure::kFileFinal,
              "the file does not exist on the server or may not be read (" + reply.text + ")"};
    }
    if (reply.code / 100 == 4)
      return {Failure::kTransient, "SIZE " + target->path + ": " + reply.text};
    return {};  // a server without SIZE: the size stays unknown
  }

  // A transfer command the server refused (FtpOpenFileA failed).
  TransferResult OpenFailed(const std::string& what, DWORD error, bool upload) {
    const std::string response = LastResponse();
    const int code = error == ERROR_INTERNET_EXTENDED_ERROR ? ReplyCode(response) : 0;
    if (code == 0) {
      DropConnection();
      return {Failure::kTransient, what + ": " + ErrorText(error)};
    }
    Trace("< " + response);
    const std::string reply = OneLine(response);
    if (code / 100 == 4) return {Failure::kTransient, what + ": " + reply};
    if (code == 550 && !upload) {
      return {Failure::kFileFinal,
              "the file does not exist on the server or may not be read (" + reply + ")"};
    }
    return {Failure::kFileFinal, what + ": the server refuses (" + reply + ")"};
  }

  // Opens the file for a transfer; on failure, result says why.
  InternetHandle OpenFile(const std::string& path, DWORD access, TransferResult& result) {
    const bool upload = access == GENERIC_WRITE;
    const DWORD flags = (options_.binary ? FTP_TRANSFER_TYPE_BINARY : FTP_TRANSFER_TYPE_ASCII) |
                        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
    // One call: WinINet sends the type, asks for the data connection and sends the command.
    Trace(std::string("> TYPE ") + (options_.binary ? "I" : "A"));
    Trace(options_.passive ? "> PASV" : "> PORT");
    Trace((upload ? "> STOR " : "> RETR ") + path);
    Watch watch(dog_, connection_.get(), ConnectLimit(), path);
    InternetHandle file(::FtpOpenFileA(connection_.get(), path.c_str(), access, flags, 0));
    const DWORD error = file ? 0 : ::GetLastError();
    if (watch.End()) {
      (void)file.release();
      LostConnection();
      result =
          TimedOut(std::string(upload ? "cannot store " : "cannot fetch ") + path, ConnectLimit());
      return {};
    }
    if (!file) {
      result =
          OpenFailed(std::string(upload ? "cannot store " : "cannot fetch ") + path, error, upload);
      return {};
    }
    Trace("< " + LastResponse());
    return file;
  }

  // Closes a transfer and returns the server's verdict on it: a failure, or none.
  TransferResult CloseTransfer(InternetHandle& file, const std::string& what) {
    file.reset();
    const std::string response = LastResponse();
    const int code = ReplyCode(response);
    if (code != 0) Trace("< " + response);
    if (code / 100 == 4) return {Failure::kTransient, what + " (" + OneLine(response) + ")"};
    if (code / 100 == 5) return {Failure::kFileFinal, what + " (" + OneLine(response) + ")"};
    return {};
  }

  TransferResult DoDownload(const std::string& url, std::int64_t offset, ByteSink& sink,
                            const ProgressFn& progress) {
    std::optional<Target> target = ParseUrl(url);
    if (!target) return {Failure::kRunFinal, "not an FTP address: " + url};
    if (TransferResult r = Connect(*target); !r.ok()) return r;

    TransferResult failed;
    std::optional<std::int64_t> size = AskSize(target->path, failed);
    if (!failed.ok()) return failed;
    if (size && offset > *size) {
      return {Failure::kRestart, "the partial file is longer than the file on the server"};
    }
    if (offset > 0) {
      Reply rest = Command("REST " + std::to_string(offset));
      if (!rest.answered) return {Failure::kTransient, "the connection failed: " + rest.text};
      if (rest.code / 100 == 4) return {Failure::kTransient, "cannot resume: " + rest.text};
      if (rest.code != 350) {
        return {Failure::kRestart, "the server cannot resume a transfer (" + rest.text + ")"};
      }
    }
    InternetHandle file = OpenFile(target->path, GENERIC_READ, failed);
    if (!file) {
      // A restart offset the server may still hold must not reach the next file.
      if (offset > 0) DropConnection();
      return failed;
    }

    std::vector<char> buffer(kMaxRead);
    std::size_t want = kFirstRead;
    std::int64_t done = offset;
    for (;;) {
      DWORD got = 0;
      const Clock::time_point started = Clock::now();
      Watch watch(dog_, file.get(), StallLimit(), target->path);
      const BOOL ok = ::InternetReadFile(file.get(), buffer.data(), static_cast<DWORD>(want), &got);
      const DWORD error = ok ? 0 : ::GetLastError();
      if (watch.End()) {
        (void)file.release();
        DropConnection();
        TransferResult stalled =
            TimedOut("the transfer stalled after " + std::to_string(done) + " bytes", StallLimit());
        stalled.failure = Failure::kStalled;
        return stalled;
      }
      if (!ok) {
        file.reset();
        DropConnection();
        return {Failure::kTransient, "the transfer broke off after " + std::to_string(done) +
                                         " bytes: " + ErrorText(error)};
      }
      if (got == 0) break;
      if (options_.binary && size && done + static_cast<std::int64_t>(got) > *size) {
        // A server that goes on past what it announced could fill the disk: stop here.
        file.reset();
        DropConnection();
        return {Failure::kRestart,
                "the server sent more than the " + std::to_string(*size) +
                    " bytes that SIZE announced; the transfer was stopped there"};
      }
      if (!sink.Write(buffer.data(), got)) {
        file.reset();
        DropConnection();
        return {Failure::kFileFinal, sink.error()};
      }
      done += got;
      if (progress && !progress(done, size.value_or(0))) {
        file.reset();
        DropConnection();
        return {Failure::kRunFinal, "cancelled"};
      }
      want = NextReadSize(got, Clock::now() - started);
    }

    std::string ended = "the transfer ended after " + std::to_string(done) + " bytes";
    // A text transfer changes line ends on the way, so only a binary one can be counted.
    const bool counted = options_.binary && size.has_value();
    if (counted) ended += " of " + std::to_string(*size);
    TransferResult verdict = CloseTransfer(file, ended);
    if (!verdict.ok()) return verdict;
    if (counted && done != *size) return {Failure::kTransient, ended};
    return {};
  }

  TransferResult DoUpload(const std::string& url, ByteSource& source, std::int64_t size,
                          const ProgressFn& progress) {
    std::optional<Target> target = ParseUrl(url);
    if (!target) return {Failure::kRunFinal, "not an FTP address: " + url};
    if (TransferResult r = Connect(*target); !r.ok()) return r;

    TransferResult failed;
    InternetHandle file = OpenFile(target->path, GENERIC_WRITE, failed);
    if (!file && failed.failure == Failure::kFileFinal && connection_) {
      // The folder may not be there yet: make each level (those that exist refuse, which is
      // fine) and try once more.
      for (const std::string& folder : FoldersOf(target->path)) {
        Reply made = Command("MKD " + folder);
        if (!made.answered) return {Failure::kTransient, "the connection failed: " + made.text};
      }
      failed = {};
      file = OpenFile(target->path, GENERIC_WRITE, failed);
    }
    if (!file) return failed;

    std::vector<char> buffer(kWriteChunk);
    std::int64_t done = 0;
    for (;;) {
      std::size_t got = source.Read(buffer.data(), buffer.size());
      if (got == 0 && source.failed()) {
        file.reset();
        DropConnection();
        return {Failure::kFileFinal, source.error()};
      }
      if (got == 0) break;
      std::size_t sent = 0;
      while (sent < got) {
        DWORD wrote = 0;
        Watch watch(dog_, file.get(), StallLimit(), target->path);
        const BOOL ok = ::InternetWriteFile(file.get(), buffer.data() + sent,
                                            static_cast<DWORD>(got - sent), &wrote);
        const DWORD error = ok ? 0 : ::GetLastError();
        if (watch.End()) {
          (void)file.release();
          DropConnection();
          TransferResult stalled = TimedOut(
              "the transfer stalled after " + std::to_string(done) + " bytes", StallLimit());
          stalled.failure = Failure::kStalled;
          return stalled;
        }
        if (!ok || wrote == 0) {
          file.reset();
          DropConnection();
          return {Failure::kTransient, "the transfer broke off after " + std::to_string(done) +
                                           " bytes: " + ErrorText(error)};
        }
        sent += wrote;
        done += wrote;
      }
      if (progress && !progress(done, size)) {
        file.reset();
        DropConnection();
        return {Failure::kRunFinal, "cancelled"};
      }
    }
    return CloseTransfer(file, "the server did not take the file");
  }

  ClientOptions options_;  // without the password, which password_ holds
  SealedPassword password_;
  Watchdog dog_;
  InternetHandle session_;
  InternetHandle connection_;  // declared after session_: closed before it
  std::string connectedTo_;    // host:port of connection_
};

}  // namespace

std::unique_ptr<FtpClient> MakeFtpClient(ClientOptions options) {
  return std::make_unique<WinInetFtpClient>(std::move(options));
}

std::optional<std::string> ServerPathOf(const std::string& url) {
  std::optional<Target> target = ParseUrl(url);
  if (!target) return std::nullopt;
  return target->path;
}

}  // namespace ql::kovftp
