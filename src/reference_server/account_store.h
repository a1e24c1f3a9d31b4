// The update server's records: client accounts, the installations they reported and the
// operator's availability switch. Two stores keep them: an SQLite file for one machine
// (SqliteStore), and a PostgreSQL database that several servers share (PostgresStore). The
// server and the operator's subcommands use the same store at the same time, so every store
// object may be shared by many threads and the data by many processes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ql::reference_server {

/// A store that cannot be opened or a statement that fails.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The database cannot be reached just now (the connection broke, the server is down). The
/// request may be tried again later; the store connects anew for the next statement.
class StoreUnavailable : public StoreError {
 public:
  using StoreError::StoreError;
};

struct Account {
  std::string id;
  std::string name;
  std::string address;
  std::string city;
  std::string state;
  std::string zip;
  std::string phone;
};

struct AccountSummary {
  Account account;
  /// The number the client's next installation gets: installations recorded so far + 1.
  std::int64_t nextCounter = 1;
};

/// One reported installation, every field as the client sent it.
struct Installation {
  std::string receivedUtc;  // ISO-8601, e.g. 2024-05-01T09:30:00Z
  std::string clientId;
  std::string folder;
  std::string counter;
  std::string path;
  std::string remoteAddress;

  friend bool operator==(const Installation&, const Installation&) = default;
};

class AccountStore {
 public:
  AccountStore() = default;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;
  virtual ~AccountStore() = default;

  /// false when an account with this id exists already (nothing changes then).
  virtual bool AddAccount(const Account& account) = 0;
  /// false when there is no such account. Its installations stay on record, so that an
  /// account added again under the id goes on counting from them.
  virtual bool RemoveAccount(std::string_view id) = 0;

  /// Ids match exactly, letter case included.
  [[nodiscard]] virtual std::optional<Account> FindAccount(std::string_view id) = 0;
  [[nodiscard]] virtual std::int64_t NextCounter(std::string_view id) = 0;
  /// Ordered by id, byte by byte.
  [[nodiscard]] virtual std::vector<AccountSummary> ListAccounts() = 0;

  /// false (and nothing recorded) when no account has the installation's client id. Returns
  /// only once the installation is committed.
  virtual bool RecordInstallation(const Installation& installation) = 0;
  /// In the order they were recorded; only the client's when clientId is given.
  [[nodiscard]] virtual std::vector<Installation> ListInstallations(
      const std::optional<std::string>& clientId) = 0;

  /// The operator's switch; on until someone turns it off.
  [[nodiscard]] virtual bool Available() = 0;
  virtual void SetAvailable(bool available) = 0;
};

/// Where the records are: an SQLite file (--db FILE) or a PostgreSQL database
/// (--database postgresql://USER@HOST:PORT/DB).
struct StoreLocation {
  enum class Kind { kSqlite, kPostgres };
  Kind kind = Kind::kSqlite;
  std::string where;  // the file's name or the connection URL
};

enum class OpenMode {
  kCreate,   // a missing SQLite file is created; missing tables are made in either store
  kExisting  // the store must exist already: a mistyped name is an error, never a new store
};

/// The store at location, its tables made or brought to this program's version. Throws
/// StoreError with a message naming the store when it cannot be opened, read or written,
/// when it belongs to a newer version of the server, or (kExisting) when it does not exist.
[[nodiscard]] std::unique_ptr<AccountStore> OpenStore(const StoreLocation& location, OpenMode mode);

}  // namespace ql::reference_server
