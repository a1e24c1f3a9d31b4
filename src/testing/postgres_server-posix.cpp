#include "testing/postgres_server.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql::testing {

namespace {

constexpr const char* kUser = "qltest";
// Made up for the run and only ever in the owner-only password file.
constexpr const char* kPassword = "qltest-local-only";
constexpr std::chrono::seconds kGuard{120};

// The folder of Debian's server programs: /usr/lib/postgresql/VERSION/bin, the newest.
std::string ServerBin() {
  std::string found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && bin > found) found = bin;
  }
  if (found.empty()) {
    throw std::runtime_error(
        "PostgreSQL's server programs are not installed (Debian's package postgresql)");
  }
  return found;
}

// The server refuses to run as root: then it runs as nobody, which must own its folder.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  argv.insert(argv.begin(),
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return argv;
}

void RunOrThrow(const std::vector<std::string>& argv, const std::string& folder) {
  ChildResult r = Run(argv, {}, folder, kGuard);
  if (r.exitCode != 0) {
    throw std::runtime_error(argv[argv.size() > 5 && argv[0] == "setpriv" ? 5 : 0] +
                             " failed: " + r.out + r.err);
  }
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

PostgresServer& PostgresServer::Shared() {
  // Stopped by its destructor when the program ends.
  static PostgresServer server;
  return server;
}

PostgresServer::PostgresServer() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/qlpg.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  folder_ = pattern;
  const std::string bin = ServerBin();
  const std::string data = folder_ + "/data";
  ::mkdir(data.c_str(), 0700);
  WriteFile(folder_ + "/password", kPassword, 0600);
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("there is no user nobody");
    // The server reads its data folder, the password for initdb, and writes its log.
    for (const std::string& path : {folder_, data, folder_ + "/password"}) {
      if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + path + " to nobody");
      }
    }
  }
  RunOrThrow(AsServerUser({bin + "/initdb", "-D", data, "-U", kUser, "--auth=scram-sha-256",
                           "--pwfile=" + folder_ + "/password", "-E", "UTF8", "--no-sync",
                           "--no-instructions"}),
             folder_);
  port_ = loopback::UnusedPort();
  // The password for every program the tests start, in the form libpq reads.
  const std::string passfile = folder_ + "/pgpass";
  WriteFile(passfile, "127.0.0.1:" + std::to_string(port_) + ":*:" + kUser + ":" + kPassword + "\n",
            0600);
  ::setenv("PGPASSFILE", passfile.c_str(), 1);
  Start();
}

PostgresServer::~PostgresServer() {
  ChildResult stopped = Run(
      AsServerUser({ServerBin() + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "stop"}),
      {}, folder_, kGuard);
  (void)stopped;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void PostgresServer::Start() {
  // Sockets in the cluster's own folder; fsync off: the tests crash the server, never the
  // machine.
  RunOrThrow(AsServerUser({ServerBin() + "/pg_ctl", "-D", folder_ + "/data", "-l",
                           folder_ + "/data/server.log", "-w", "-t", "60", "-o",
                           "-p " + std::to_string(port_) + " -k " + folder_ +
                               "/data -c listen_addresses=127.0.0.1 -c fsync=off",
                           "start"}),
             folder_);
}

void PostgresServer::Crash() {
  RunOrThrow(AsServerUser({ServerBin() + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate",
                           "-w", "stop"}),
             folder_);
}

void PostgresServer::Execute(const std::string& url, const std::string& statement) const {
  RunOrThrow({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", statement}, folder_);
}

std::string PostgresServer::Url(const std::string& database) const {
  return std::string("postgresql://") + kUser + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

std::string PostgresServer::NewDatabase() {
  const std::string name =
      "qltest_" + std::to_string(::getpid()) + "_" + std::to_string(nextDatabase_++);
  Execute(Url("postgres"), "CREATE DATABASE " + name);
  return Url(name);
}

}  // namespace ql::testing
