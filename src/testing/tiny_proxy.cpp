#include "testing/tiny_proxy.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"
#include "testing/loopback.h"

namespace ql::testing {

TinyProxy::TinyProxy(const std::string& folder) : folder_(folder), port_(loopback::UnusedPort()) {
  std::filesystem::create_directories(folder_);
  const std::string conf = folder_ + fs::kPathSep + "tinyproxy.conf";
  // Without a log file the proxy logs to its output, which is opened before it drops its
  // rights to nobody. The proxy reads LF line ends only.
  std::ofstream(conf, std::ios::binary)
      << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
      << "MaxClients 20\nAllow 127.0.0.1\nUser nobody\nGroup nogroup\n";
  process_ = Start(conf, folder_ + fs::kPathSep + "tinyproxy.log");
  for (int i = 0; i < 400 && !loopback::PortAnswers(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!loopback::PortAnswers(port_))
    throw std::runtime_error("tinyproxy does not listen: " + Log());
}

std::string TinyProxy::Log() const {
  std::ifstream in(folder_ + fs::kPathSep + "tinyproxy.log");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ql::testing
