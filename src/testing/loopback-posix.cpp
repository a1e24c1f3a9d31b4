/*
 * Carries out the loopback TCP calls with POSIX sockets, the file descriptor itself serving as the
 * Socket value. Listen and Connect take their address from one helper that fixes the host to
 * 127.0.0.1. A failed Listen throws, while Accept and Connect give kNoSocket.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ql::testing::loopback {

namespace {

sockaddr_in Address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

int Fd(Socket s) {
  return static_cast<int>(s);
}

}  // namespace

Socket Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Address(port);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // getsockname has overwritten addr with the bound address, so a request for port 0 returns the
  // real number here.
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept(Socket listener) {
  // An accepted descriptor does not take close-on-exec from its listener, so it is asked for
  // again.
  const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

bool Readable(Socket s, int milliseconds) {
  pollfd p{Fd(s), POLLIN, 0};
  return ::poll(&p, 1, milliseconds) > 0;
}

long Receive(Socket s, char* data, std::size_t size) {
  return static_cast<long>(::read(Fd(s), data, size));
}

bool Send(Socket s, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a broken connection into an error return; otherwise SIGPIPE would end the
    // test program. A call may take only part of the data, hence the loop.
    const ssize_t n = ::send(Fd(s), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void SendAndFinish(Socket s, const std::string& data) {
  if (Send(s, data)) ::shutdown(Fd(s), SHUT_WR);
}

void Close(Socket s) {
  if (s != kNoSocket) ::close(Fd(s));
}

Socket Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = Address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

}  // namespace ql::testing::loopback
