// The records in a PostgreSQL database, which several servers (behind one load balancer)
// share. Every field is kept as the bytes it arrived as: a workstation sends its folders in
// its own code page, which a database's text columns would refuse.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "reference_server/account_store.h"

struct pg_conn;

namespace ql::reference_server {

struct PostgresCloser {
  void operator()(pg_conn* conn) const noexcept;
};

class PostgresStore final : public AccountStore {
 public:
  /// The schema's version, kept in the table schema_version.
  static constexpr int kSchemaVersion = 1;

  /// Connects to the database at url (postgresql://USER@HOST:PORT/DB) and makes or upgrades
  /// its tables (kExisting: only upgrades; a database without them is an error). The
  /// password comes from PGPASSFILE or ~/.pgpass: a URL that carries one is refused, so
  /// that it never stands on a command line. Throws StoreError naming the database.
  PostgresStore(const std::string& url, OpenMode mode);

  bool AddAccount(const Account& account) override;
  bool RemoveAccount(std::string_view id) override;
  [[nodiscard]] std::optional<Account> FindAccount(std::string_view id) override;
  [[nodiscard]] std::int64_t NextCounter(std::string_view id) override;
  [[nodiscard]] std::vector<AccountSummary> ListAccounts() override;
  bool RecordInstallation(const Installation& installation) override;
  [[nodiscard]] std::vector<Installation> ListInstallations(
      const std::optional<std::string>& clientId) override;
  [[nodiscard]] bool Available() override;
  void SetAvailable(bool available) override;

  class Result;

 private:
  enum class Retry { kNo, kOnNewConnection };

  /// Runs one statement with its parameters, as bytes. A statement that may run twice
  /// without harm (a read, kOnNewConnection) is tried once more on a new connection when
  /// the connection broke; otherwise a broken connection throws StoreUnavailable, since the
  /// statement may or may not have been committed.
  Result Execute(const char* statement, std::initializer_list<std::string_view> params,
                 Retry retry);
  /// The open connection, made anew when there is none. Throws StoreUnavailable.
  pg_conn* Connection();
  void Upgrade(OpenMode mode);

  std::mutex mutex_;
  std::string url_;
  std::unique_ptr<pg_conn, PostgresCloser> conn_;
};

/// Whether text names a PostgreSQL database (postgresql:// or postgres://).
[[nodiscard]] bool IsPostgresUrl(std::string_view text);

}  // namespace ql::reference_server
