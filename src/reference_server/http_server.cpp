#include "reference_server/http_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql::reference_server {

namespace {

using Clock = std::chrono::steady_clock;

// The longest request body read (the wizard sends none).
constexpr std::size_t kMaxBody = 64 * 1024;

// A reply that cannot leave within this time goes to a client that stopped reading.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// After a refusal the server stops writing but reads on for this long, or this much, before
// it closes: closing with the client's bytes unread would reset the connection, and the
// client could lose the reply it has not read yet.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1024 * 1024;

// Whether sock is ready for events before deadline. Also true on an error or the end of
// the connection: the read or write that follows says which.
bool WaitFor(int sock, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{sock, events, 0};
    int rc = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0 && Clock::now() >= deadline) return false;
  }
}

// Numeric, as the library writes addresses into its requests.
bool NumericAddress(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> service{};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host.data(), host.size(),
                  service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  ip = host.data();
  port = std::atoi(service.data());
  return true;
}

bool PeerAddress(int sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  return getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
         NumericAddress(addr, length, ip, port);
}

// What the head of a request (its request line, header lines and the blank line) turned
// out to be.
enum class Head {
  kUnfinished,  // more bytes are needed
  kComplete,    // the library may read it
  kGone,        // the connection ended or the request's time ran out: no reply
  kTooLarge,    // 431
  kUriTooLong,  // 414
  kBadFraming,  // 400: the body's length is not clear
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Measures the head of one request as its bytes arrive, against the limits, and notes the
// headers that say how long the body is. It ends the head where the library does: at the
// first line that is exactly CR LF. A line that ends in a bare LF the library skips; here it
// counts like any other.
class HeadScanner {
 public:
  explicit HeadScanner(const ConnectionLimits& limits) : limits_(limits) {}

  // Looks at head[0, size), which holds what an earlier call saw and maybe more.
  Head Scan(const char* head, std::size_t size) {
    while (scanned_ < size) {
      const void* lf = std::memchr(head + scanned_, '\n', size - scanned_);
      if (lf == nullptr) {
        scanned_ = size;
        break;
      }
      scanned_ = static_cast<std::size_t>(static_cast<const char*>(lf) - head) + 1;
      std::string_view line(head + lineStart_, scanned_ - lineStart_);
      lineStart_ = scanned_;
      if (Head verdict = Line(line); verdict != Head::kUnfinished) return verdict;
    }
    return Unfinished(size - lineStart_);
  }

 private:
  // line with its line end.
  Head Line(std::string_view line) {
    if (!pastRequestLine_) {
      pastRequestLine_ = true;
      if (line.size() > limits_.maxRequestLine) return Head::kUriTooLong;
      return Head::kUnfinished;
    }
    if (line == "\r\n") return BodyLengthIsClear() ? Head::kComplete : Head::kBadFraming;
    ++lines_;
    bytes_ += line.size();
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lines_ > limits_.maxHeaderLines || bytes_ > limits_.maxHeaderBytes ||
        line.size() >= limits_.tooLongHeaderLine) {
      return Head::kTooLarge;
    }
    NoteField(line);
    return Head::kUnfinished;
  }

  // A line not ended yet, of this many bytes: refused once it cannot fit whatever follows,
  // so that a line never ended is never waited for.
  [[nodiscard]] Head Unfinished(std::size_t partial) const {
    if (!pastRequestLine_) {
      // With at least an LF still to come.
      return partial >= limits_.maxRequestLine ? Head::kUriTooLong : Head::kUnfinished;
    }
    // A lone CR may begin the blank line; anything longer is a header line that has at
    // least its LF still to come, and perhaps a CR before it.
    if (partial > limits_.tooLongHeaderLine ||
        (partial > 1 && bytes_ + partial >= limits_.maxHeaderBytes)) {
      return Head::kTooLarge;
    }
    return Head::kUnfinished;
  }

  void NoteField(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Blanks before the colon are not allowed, but the name is found with them all the
    // same: such a header must not slip past this check.
    std::string_view name = Trimmed(line.substr(0, colon));
    std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameName(name, "Transfer-Encoding")) {
      transferEncoding_ = true;
    } else if (SameName(name, "Content-Length")) {
      if (!contentLength_) {
        contentLength_ = std::string(value);
      } else if (*contentLength_ != value) {
        lengthsDiffer_ = true;
      }
    }
  }

  // Only GET is served, and a GET has no body. A request that brings one, or says so in a
  // way that a proxy in front of the server and the library might read differently (a
  // Transfer-Encoding, a length that is not plain digits, two lengths), is refused whole:
  // whatever follows its head may be meant as a body by one and as the next request by
  // the other, so none of it is ever read as a request.
  [[nodiscard]] bool BodyLengthIsClear() const {
    if (lengthsDiffer_ || transferEncoding_) return false;
    if (!contentLength_) return true;
    const std::string& length = *contentLength_;
    return !length.empty() && std::all_of(length.begin(), length.end(), [](char c) {
      return c == '0';  // digits only, and all of them zero: no body
    });
  }

  const ConnectionLimits& limits_;
  std::size_t scanned_ = 0;
  std::size_t lineStart_ = 0;
  bool pastRequestLine_ = false;
  int lines_ = 0;
  std::size_t bytes_ = 0;
  bool transferEncoding_ = false;
  std::optional<std::string> contentLength_;
  bool lengthsDiffer_ = false;
};

// A connection, read through a buffer: the library reads a request a byte at a time. Each
// request has a deadline; reading fails once it has passed, and from then on nothing is
// written: a client too slow to send its request is dropped, not answered with a 400.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::string& peerIp, int peerPort,
                   const ConnectionLimits& limits)
      : sock_(sock),
        peerIp_(peerIp),
        peerPort_(peerPort),
        limits_(limits),
        buffer_(limits.maxRequestLine + limits.maxHeaderBytes + kReadSize) {}

  void StartRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    status_ = 0;
  }

  // The status of the reply written to the request, once its head has gone; 0 before.
  [[nodiscard]] int status() const { return status_; }

  // Reads the head of the next request into the buffer and checks it, before the library
  // sees any of it. The bytes stay in the buffer, so that the library then reads them as if
  // they came fresh from the connection; what came after the head (a body, the next
  // request) stays behind them.
  Head ReadHead() {
    // Unread bytes to the front: the whole head must fit behind them.
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(next_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin());
    buffered_ -= next_;
    next_ = 0;
    HeadScanner scanner(limits_);
    while (true) {
      Head head = scanner.Scan(buffer_.data(), buffered_);
      if (head != Head::kUnfinished) return head;
      // Not reached: the scanner refuses a head before it outgrows the buffer.
      if (buffered_ == buffer_.size()) return Head::kTooLarge;
      if (!WaitFor(sock_, POLLIN, deadline_)) {
        late_ = true;
        return Head::kGone;
      }
      ssize_t n = 0;
      do {
        n = recv(sock_, buffer_.data() + buffered_, buffer_.size() - buffered_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return Head::kGone;
      buffered_ += static_cast<size_t>(n);
    }
  }

  // After the reply to a request that is not served: the end of the connection. The
  // client's bytes are read and dropped for a while, so that it sees the reply and then
  // the end, not a reset.
  void EndAfterRefusal() {
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    for (std::size_t dropped = 0; dropped < kLingerBytes && WaitFor(sock_, POLLIN, deadline);) {
      ssize_t n = recv(sock_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dropped += static_cast<std::size_t>(n);
    }
    next_ = buffered_ = 0;
  }

  [[nodiscard]] bool late() const { return late_; }

  bool is_readable() const override {
    return next_ < buffered_ || WaitFor(sock_, POLLIN, deadline_);
  }

  bool is_writable() const override {
    return !late_ && WaitFor(sock_, POLLOUT, Clock::now() + kWriteTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (late_) return -1;
    if (next_ == buffered_) {
      if (!is_readable()) {
        late_ = true;
        return -1;
      }
      ssize_t n = 0;
      do {
        n = recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      next_ = 0;
      buffered_ = static_cast<size_t>(n);
    }
    size_t count = std::min(size, buffered_ - next_);
    std::copy_n(buffer_.data() + next_, count, ptr);
    next_ += count;
    return static_cast<ssize_t>(count);
  }

  // All of it or nothing: the library does not look at the count when it writes the
  // headers.
  ssize_t write(const char* ptr, size_t size) override {
    if (late_) return -1;
    if (status_ == 0) {
      // The library writes the status line and the headers in one go. A request it refuses
      // (or that is answered with an error) is the last of its connection: the reply says
      // so in place of the keep-alive header, and the connection ends after it.
      std::string head(ptr, size);
      const int status = StatusOf(head);
      // An interim reply (100 Continue) comes before the one that counts.
      if (status < 100 || status >= 200) status_ = status;
      if (status_ >= 400 || status_ < 0) {
        CloseInHead(head);
        return SendAll(head.data(), head.size()) ? static_cast<ssize_t>(size) : -1;
      }
    }
    return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  bool SendAll(const char* ptr, size_t size) const {
    const auto deadline = Clock::now() + kWriteTimeout;
    for (size_t sent = 0; sent < size;) {
      if (!WaitFor(sock_, POLLOUT, deadline)) return false;
      ssize_t n = send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peerIp_;
    port = peerPort_;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      NumericAddress(addr, length, ip, port);
    }
  }

  socket_t socket() const override { return sock_; }

 private:
  // Beside the largest head the scanner lets through, room for one read.
  static constexpr std::size_t kReadSize = 4096;

  // "HTTP/1.1 404 ..." gives 404; anything else -1, which counts as an error: a reply whose
  // head cannot be read ends its connection too.
  static int StatusOf(std::string_view head) {
    if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return -1;
    int status = 0;
    for (char c : head.substr(9, 3)) {
      if (c < '0' || c > '9') return -1;
      status = status * 10 + (c - '0');
    }
    return status;
  }

  // The head says that the connection ends: "Connection: close" in place of the library's
  // "Keep-Alive: ..." line, unless it says so already.
  static void CloseInHead(std::string& head) {
    if (head.find("\r\nConnection: close\r\n") != std::string::npos) return;
    const std::string keepAlive = "\r\nKeep-Alive: ";
    auto at = head.find(keepAlive);
    auto end = at == std::string::npos ? at : head.find("\r\n", at + keepAlive.size());
    if (end != std::string::npos) {
      head.replace(at, end - at, "\r\nConnection: close");
    } else if (auto line = head.find("\r\n"); line != std::string::npos) {
      head.insert(line, "\r\nConnection: close");
    }
  }

  int sock_;
  std::string peerIp_;
  int peerPort_;
  const ConnectionLimits& limits_;
  Clock::time_point deadline_;
  bool late_ = false;
  int status_ = 0;
  std::vector<char> buffer_;
  size_t next_ = 0;
  size_t buffered_ = 0;
};

// The short reply to a request that is not served, in the form of the server's other error
// replies; the connection ends after it.
void Refuse(ConnectionStream& stream, int status) {
  const char* reason = status == 431   ? "Request Header Fields Too Large"
                       : status == 414 ? "URI Too Long"
                                       : "Bad Request";
  const std::string body = "Error " + std::to_string(status) + "\n";
  const std::string reply =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  if (stream.write(reply.data(), reply.size()) < 0) return;
  stream.EndAfterRefusal();
}

}  // namespace

// A connection counted against its client's address while it is served. The socket is
// closed when this goes, whether it was admitted or not.
class HttpServer::Admission {
 public:
  Admission(HttpServer& server, socket_t sock, const std::string& address)
      : server_(server), sock_(sock), address_(address), admitted_(server.Admit(sock, address)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  ~Admission() {
    // Out of the list before the socket's number can go to another connection, which
    // Shutdown would then cut.
    if (admitted_) server_.Release(sock_, address_);
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }

  [[nodiscard]] bool admitted() const { return admitted_; }

 private:
  HttpServer& server_;
  socket_t sock_;
  std::string address_;
  bool admitted_;
};

HttpServer::HttpServer(const ConnectionLimits& limits) : limits_(limits) {
  const auto threads = static_cast<std::size_t>(limits.threads);
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Only for the Keep-Alive header the library writes; the connections follow limits_.
  set_keep_alive_max_count(static_cast<std::size_t>(limits.requestsPerConnection));
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.requestTimeout).count());
  // Only GET is served, and the library would read any other method's body whole into
  // memory; a body longer than this ends the connection instead.
  set_payload_max_length(kMaxBody);
}

int HttpServer::Bind(const std::string& address, int port) {
  int bound = port == 0 ? bind_to_any_port(address) : (bind_to_port(address, port) ? port : -1);
  // The library listens with a queue of 5; clients of a burst beyond that would wait a
  // second or more for their next connection attempt.
  if (bound >= 0) ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

void HttpServer::Shutdown() {
  stop();
  std::lock_guard lock(mutex_);
  shuttingDown_ = true;
  // A worker waiting for a request sees its connection end at once; one that is writing a
  // reply finishes it first.
  for (socket_t sock : open_) ::shutdown(sock, SHUT_RD);
}

bool HttpServer::Admit(socket_t sock, const std::string& address) {
  // A client that is gone already has no address to count it against.
  if (address.empty()) return false;
  const bool limited = !limits_.unlimited || !limits_.unlimited(address);
  std::lock_guard lock(mutex_);
  int& count = openPerAddress_[address];
  if (shuttingDown_ || (limited && count >= limits_.perAddress)) {
    if (count == 0) openPerAddress_.erase(address);
    return false;
  }
  ++count;
  open_.insert(sock);
  return true;
}

void HttpServer::Release(socket_t sock, const std::string& address) {
  std::lock_guard lock(mutex_);
  open_.erase(sock);
  if (--openPerAddress_[address] == 0) openPerAddress_.erase(address);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  std::string ip;
  int port = 0;
  if (!PeerAddress(sock, ip, port)) ip.clear();
  Admission admission(*this, sock, ip);
  if (!admission.admitted()) return false;

  // Headers and body leave in separate writes; Nagle's algorithm would hold the body back
  // until the client acknowledged the headers, which it delays by up to 40 ms.
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  ConnectionStream stream(sock, ip, port, limits_);
  for (int served = 0; served < limits_.requestsPerConnection; ++served) {
    stream.StartRequest(Clock::now() + limits_.requestTimeout);
    switch (stream.ReadHead()) {
      case Head::kComplete:
        break;
      case Head::kTooLarge:
        Refuse(stream, 431);
        return true;
      case Head::kUriTooLong:
        Refuse(stream, 414);
        return true;
      case Head::kBadFraming:
        Refuse(stream, 400);
        return true;
      case Head::kUnfinished:
      case Head::kGone:
        return true;
    }
    const bool last = served + 1 == limits_.requestsPerConnection;
    bool closeRequested = false;
    const bool written = process_request(stream, last, closeRequested, nullptr);
    if (stream.status() >= 400 || stream.status() < 0) {
      // Nothing that came after a refused request is read as a request.
      stream.EndAfterRefusal();
      return true;
    }
    if (!written || closeRequested || stream.late()) break;
  }
  return true;
}

}  // namespace ql::reference_server
