// A real PostgreSQL server for the tests of the reference server's PostgreSQL store, of the
// test program's own: a new cluster in a temporary folder (initdb), started with pg_ctl on a
// free loopback port, as an unprivileged user (the server refuses to run as root; when the
// tests run as root it runs as "nobody"). Its superuser's password is in a file of the test
// program's, which PGPASSFILE names for every program the tests start, as an operator's
// ~/.pgpass would. POSIX only: the server is a Linux program.
#pragma once

#include <memory>
#include <string>

namespace ql::testing {

class PostgresServer {
 public:
  /// The server of this test program, started on first use and stopped when the program
  /// ends. Throws std::runtime_error (with initdb's or pg_ctl's words) when it cannot start.
  static PostgresServer& Shared();

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer();

  /// A new, empty database: its address, postgresql://USER@127.0.0.1:PORT/NAME.
  [[nodiscard]] std::string NewDatabase();

  /// Ends the server as a crash would (pg_ctl stop -m immediate): open connections break.
  void Crash();
  /// Starts it again on the same port and data, and waits until it takes connections.
  void Start();

  /// Runs one SQL statement in the database at url (as psql, with the superuser).
  void Execute(const std::string& url, const std::string& statement) const;

  [[nodiscard]] int port() const { return port_; }

 private:
  PostgresServer();
  [[nodiscard]] std::string Url(const std::string& database) const;

  std::string folder_;  // the cluster, the log, the password file
  int port_ = 0;
  int nextDatabase_ = 0;
};

}  // namespace ql::testing
