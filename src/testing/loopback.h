// TCP on 127.0.0.1 for the tests' own small servers and checks: the few socket calls they
// need, with the system's calls in a file per platform (loopback-posix.cpp,
// loopback-win32.cpp) and what is built on them in loopback.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ql::testing::loopback {

/// A socket; kNoSocket when there is none. Sockets are not inherited by child programs.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

/// A socket listening on 127.0.0.1:port; with port 0 the system picks one and port is set
/// to it. Throws std::runtime_error when it cannot listen.
[[nodiscard]] Socket Listen(int& port);
/// The next connection, or kNoSocket.
[[nodiscard]] Socket Accept(Socket listener);
/// A connection to 127.0.0.1:port, or kNoSocket.
[[nodiscard]] Socket Connect(int port);
/// True when the socket has something to read (or has reached its end) within the time.
[[nodiscard]] bool Readable(Socket s, int milliseconds);
/// Up to size bytes; 0 at the end, negative on an error.
[[nodiscard]] long Receive(Socket s, char* data, std::size_t size);
/// Sends all of it; false when the connection broke first.
bool Send(Socket s, const std::string& data);
/// Sends all of it, then tells the peer nothing more will come.
void SendAndFinish(Socket s, const std::string& data);
void Close(Socket s);

/// True when something accepts connections on 127.0.0.1:port.
[[nodiscard]] bool PortAnswers(int port);
/// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
[[nodiscard]] int UnusedPort();

}  // namespace ql::testing::loopback
