#include "testing/tiny_proxy.h"

#include "kovftp/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace ql::testing {

namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TinyProxy::TinyProxy(const std::string& folder) : folder_(folder), port_(kovftp::testing::UnusedPort()) {
  std::filesystem::create_directories(folder_);
  // Without a log file the proxy logs to its output, which is opened here before it drops
  // its rights to nobody.
  std::ofstream(folder_ + "/tinyproxy.conf")
      << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
      << "MaxClients 20\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n";
  const std::string log = folder_ + "/tinyproxy.log";
  std::string conf = folder_ + "/tinyproxy.conf";
  std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int rc = ::posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
  for (int i = 0; i < 200 && !Accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!Accepts(port_)) throw std::runtime_error("tinyproxy does not listen");
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TinyProxy::Log() const {
  std::ifstream in(folder_ + "/tinyproxy.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ql::testing
