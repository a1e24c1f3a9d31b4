// The update server's records in one SQLite file: client accounts, the installations they
// reported and the operator's availability switch. The server and the operator's
// subcommands open the same file at the same time, so every object may be shared by many
// threads and the file by many processes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ql::reference_server {

/// A database that cannot be opened or a statement that fails.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

struct DbCloser {
  void operator()(sqlite3* db) const noexcept;
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

class AccountStore {
 public:
  enum class OpenMode {
    kCreate,   // a missing file is created
    kExisting  // a missing file is an error (the operator mistyped the path)
  };

  /// Opens the file and creates the tables it lacks. Throws StoreError with a message
  /// naming the file when it cannot be opened, read or written.
  explicit AccountStore(const std::string& fileName, OpenMode mode = OpenMode::kCreate);

  /// false when an account with this id exists already (nothing changes then).
  bool AddAccount(const Account& account);

  /// Ids match exactly, letter case included.
  [[nodiscard]] std::optional<Account> FindAccount(std::string_view id);
  [[nodiscard]] std::int64_t NextCounter(std::string_view id);
  /// Ordered by id.
  [[nodiscard]] std::vector<AccountSummary> ListAccounts();

  /// false (and nothing recorded) when no account has the installation's client id.
  bool RecordInstallation(const Installation& installation);
  /// In the order they were recorded; only the client's when clientId is given.
  [[nodiscard]] std::vector<Installation> ListInstallations(
      const std::optional<std::string>& clientId = std::nullopt);

  /// The operator's switch; on until someone turns it off.
  [[nodiscard]] bool Available();
  void SetAvailable(bool available);

 private:
  // One connection for all threads: statements are short, and the lock keeps a statement's
  // result and the connection's error message together.
  std::mutex mutex_;
  DbHandle db_;
};

}  // namespace ql::reference_server
