/*
 * Runs the Python FTP server as a child process for a test. The constructor spawns it with pipes
 * on stdin and stdout, keeps the write end of stdin open in stdinFd_, and blocks until the
 * server's first line of output gives the port. Stop ends and reaps the child; the destructor and
 * a failed start both go through it.
 */
#include "testing/ftp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace ql::testing {

std::string FtpServerScript() { return QL_SOURCE_DIR "/tools/ftpserver.py"; }

FtpServer::FtpServer(const std::string& root, const std::string& user,
                     const std::string& password, const std::vector<std::string>& extra) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"/usr/bin/python3", FtpServerScript(), "--root", root,
                                   "--user", user, "--password", password, "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // What the server notes goes beside its folder, for a look after a failure.
  const std::string log = root + ".log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Left open in the child, this write end would keep its own stdin from ever reaching the end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) throw std::runtime_error("cannot start the FTP server");

  // The server says "PORT <n>" once it listens.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.rfind("PORT ", 0) != 0) {
    // A constructor that throws gets no destructor call, so the child must be reaped here.
    Stop();
    throw std::runtime_error("the FTP server did not start: " + line);
  }
  port_ = std::stoi(line.substr(5));
}

void FtpServer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

FtpServer::~FtpServer() { Stop(); }

}  // namespace ql::testing
