/*
 * Runs a small HTTP server on the loopback address for tests, built directly on Winsock. The
 * constructor opens the listening socket and then starts a thread that takes one connection at a
 * time, notes the request's target and sends the current reply. The test's thread changes the
 * reply and reads the targets under a mutex shared with the server thread. The destructor stops
 * and joins that thread before it closes any socket.
 */
#include "platform/win32.h"

#include <winsock2.h>

#include <stdexcept>

#include "testing/canned_http_server.h"

namespace ql::testing {

namespace {

// Winsock wants one start-up per user of it; the server is that user for the whole run.
struct Winsock {
  Winsock() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  }
  // A copy would call WSACleanup a second time for a single start-up.
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  ~Winsock() { ::WSACleanup(); }
};

// The header keeps descriptors as int; socket handles carry only 32 significant bits.
SOCKET AsSocket(int fd) {
  // Going through the signed type keeps INVALID_SOCKET intact: all bits set becomes -1 as an int
  // and widens back to all bits set.
  return static_cast<SOCKET>(static_cast<std::intptr_t>(fd));
}
int AsFd(SOCKET s) {
  return static_cast<int>(static_cast<std::intptr_t>(s));
}

// True when the socket has something to read within the time-out.
bool Readable(SOCKET s, long milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  // 2000 ms becomes 2 s and 0 µs, 50 ms becomes 0 s and 50000 µs.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores the first argument. A time-out (0) and an error (-1) both count as not
  // readable.
  return ::select(0, &set, nullptr, nullptr, &timeout) > 0;
}

}  // namespace

CannedHttpServer::CannedHttpServer() {
  // Made on the first construction, before any socket call, and cleaned up at the end of the
  // program.
  static Winsock winsock;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads back which.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("cannot listen for the canned HTTP server");
  }
  listenFd_ = AsFd(s);
  port_ = ntohs(addr.sin_port);
  // Started last, since Serve reads listenFd_ at once.
  thread_ = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  stop_ = true;
  // Serve looks at stop_ at least every 50 ms while idle. After the join nobody else uses held_,
  // so it needs no lock.
  thread_.join();
  ::closesocket(AsSocket(listenFd_));
  for (int fd : held_) ::closesocket(AsSocket(fd));
}

void CannedHttpServer::Reply(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  body_ = body;
}

void CannedHttpServer::Silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

std::vector<std::string> CannedHttpServer::Targets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void CannedHttpServer::Serve() {
  const SOCKET listener = AsSocket(listenFd_);
  while (!stop_) {
    if (!Readable(listener, 50)) continue;
    SOCKET fd = ::accept(listener, nullptr, nullptr);
    if (fd == INVALID_SOCKET) continue;
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers; a client quiet for two seconds, or gone,
    // ends it sooner.
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(fd, 2000)) break;
      int n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string body;
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t sp1 = request.find(' ');
      std::size_t sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        targets_.push_back(request.substr(sp1 + 1, sp2 - sp1 - 1));
      }
      body = body_;
      silent = silent_;
    }
    if (silent) {
      // Left open and unanswered, so the client waits instead of seeing a closed connection.
      held_.push_back(AsFd(fd));
      continue;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, reply.data(), static_cast<int>(reply.size()), 0);
    ::shutdown(fd, SD_SEND);
    ::closesocket(fd);
  }
}

}  // namespace ql::testing
