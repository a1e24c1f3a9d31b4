#include "reference_server/http_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql::reference_server {

namespace {

using Clock = std::chrono::steady_clock;

// A reply that cannot leave within this time goes to a client that stopped reading.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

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

// A connection, read through a buffer: the library reads a request a byte at a time. Each
// request has a deadline; reading fails once it has passed, and from then on nothing is
// written: a client too slow to send its request is dropped, not answered with a 400.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::string& peerIp, int peerPort)
      : sock_(sock), peerIp_(peerIp), peerPort_(peerPort) {}

  void StartRequest(Clock::time_point deadline) { deadline_ = deadline; }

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
    const auto deadline = Clock::now() + kWriteTimeout;
    for (size_t sent = 0; sent < size;) {
      if (!WaitFor(sock_, POLLOUT, deadline)) return -1;
      ssize_t n = send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return -1;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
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
  int sock_;
  std::string peerIp_;
  int peerPort_;
  Clock::time_point deadline_;
  bool late_ = false;
  std::array<char, 4096> buffer_{};
  size_t next_ = 0;
  size_t buffered_ = 0;
};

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
  std::lock_guard lock(mutex_);
  int& count = openPerAddress_[address];
  if (shuttingDown_ || count >= limits_.perAddress) {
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

  ConnectionStream stream(sock, ip, port);
  for (int served = 0; served < limits_.requestsPerConnection; ++served) {
    stream.StartRequest(Clock::now() + limits_.requestTimeout);
    const bool last = served + 1 == limits_.requestsPerConnection;
    bool closeRequested = false;
    if (!process_request(stream, last, closeRequested, nullptr) || closeRequested ||
        stream.late()) {
      break;
    }
  }
  return true;
}

}  // namespace ql::reference_server
