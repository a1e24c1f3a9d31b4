// The reference update server for Windows test programs under Wine: the POSIX build's
// program, started through testing/unix_host.h.
#include "testing/server_process.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testing/unix_host.h"

namespace ql::reference_server::testing {

namespace wine = ql::testing::wine;

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The counter is shared by the whole test program, so runs and servers that use the same folder
// never write to each other's files: the first two names end in run0.out and run1.err.
std::string UniqueName(const std::string& folder, const char* what) {
  static std::atomic<int> next = 0;
  return folder + "\\run" + std::to_string(next++) + "." + what;
}

}  // namespace

std::string ServerProgram() {
  return QLUPDATE_SERVER_PATH;
}

std::string ServerFileName(const std::string& path) {
  return wine::UnixPath(path);
}

RunResult RunProgram(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<std::string> argv{ServerProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult result;
  const std::string outPath = UniqueName(folder, "out");
  const std::string errPath = UniqueName(folder, "err");
  result.exitCode = wine::RunUnixProgram(argv, outPath, errPath);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}

struct ServerProcess::Process {
  std::optional<wine::UnixProcess> server;
};

ServerProcess::ServerProcess(const std::string& dbFile, const std::string& folder,
                             const std::vector<std::string>& extra)
    : process_(std::make_unique<Process>()), errPath_(UniqueName(folder, "server.err")) {
  std::vector<std::string> argv{ServerProgram(),        "serve",  "--db",
                                ServerFileName(dbFile), "--port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Creates the file, or empties one left by an earlier test program whose count also began at 0,
  // because the server's stderr is appended to it.
  std::ofstream(errPath_, std::ios::binary).flush();
  // The empty output path sends stdout over the connection, where FirstLine can read it.
  process_->server.emplace(argv, "", errPath_);
  const std::string line = process_->server->FirstLine(std::chrono::seconds(60)).value_or("");
  const std::string prefix = "LISTENING ";
  const auto colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    // Ended first, so that Errors() below reads what the server wrote up to its end.
    process_->server.reset();
    throw std::runtime_error("the server did not start: \"" + line + "\" " + Errors());
  }
  host_ = line.substr(prefix.size(), colon - prefix.size());
  port_ = std::stoi(line.substr(colon + 1));
}

// Defaulted here because unique_ptr can delete Process only where the type is complete.
ServerProcess::~ServerProcess() = default;

// A second call finds the optional empty and does nothing.
std::optional<int> ServerProcess::Stop(int /*signal*/) {
  process_->server.reset();
  return std::nullopt;
}

std::string ServerProcess::Errors() const {
  return ReadWhole(errPath_);
}

}  // namespace ql::reference_server::testing
