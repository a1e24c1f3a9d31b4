/*
 * Checks and picks loopback ports by opening a socket and closing it at once.
 */
#include "testing/loopback.h"

namespace ql::testing::loopback {

bool PortAnswers(int port) {
  const Socket s = Connect(port);
  Close(s);
  return s != kNoSocket;
}

int UnusedPort() {
  int port = 0;
  Close(Listen(port));
  return port;
}

}  // namespace ql::testing::loopback
