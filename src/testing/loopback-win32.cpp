// Winsock's header before the system's main header, which would otherwise bring the old one.
#include <winsock2.h>

#include "testing/loopback.h"

#include <stdexcept>

namespace ql::testing::loopback {

namespace {

// Winsock wants one start-up per user of it; the tests are that user for the whole run.
void StartWinsock() {
  // A local static is initialised once, even with several threads, so WSAStartup runs a single
  // time. Its result is kept, and after a failure each later call throws again.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw std::runtime_error("WSAStartup failed");
}

// SOCKET is unsigned and Socket is signed, so the "none" values are mapped by name in both
// directions.
SOCKET Native(Socket s) {
  return s == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(s);
}

Socket Ours(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

sockaddr_in Address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  addr.sin_port = ::htons(static_cast<u_short>(port));
  return addr;
}

// Listen and Connect both get their socket here, which puts the start-up before the first Winsock
// call.
SOCKET NewSocket() {
  StartWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Child programs must not hold it open.
  if (s != INVALID_SOCKET)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

}  // namespace

Socket Listen(int& port) {
  const SOCKET s = NewSocket();
  sockaddr_in addr = Address(port);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s, 16) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // getsockname has filled in the port the system chose when 0 was asked for.
  port = ::ntohs(addr.sin_port);
  return Ours(s);
}

Socket Accept(Socket listener) {
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  // An accepted socket is a new handle that did not pass through NewSocket, so its inheritance is
  // switched off separately.
  if (s != INVALID_SOCKET)
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Ours(s);
}

bool Readable(Socket s, int milliseconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  // timeval wants seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  // Winsock ignores the first argument. A timeout gives 0 and an error a negative value, so both
  // count as not readable.
  return ::select(0, &set, nullptr, nullptr, &timeout) > 0;
}

long Receive(Socket s, char* data, std::size_t size) {
  return ::recv(Native(s), data, static_cast<int>(size), 0);
}

bool Send(Socket s, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const int n = ::send(Native(s), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void SendAndFinish(Socket s, const std::string& data) {
  // Only the sending half is shut: the peer sees the end, replies can still be received, and the
  // caller must still call Close.
  if (Send(s, data)) ::shutdown(Native(s), SD_SEND);
}

void Close(Socket s) {
  if (s != kNoSocket) ::closesocket(Native(s));
}

Socket Connect(int port) {
  const SOCKET s = NewSocket();
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = Address(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return Ours(s);
}

}  // namespace ql::testing::loopback
