// The records in one SQLite file, for a server on one machine. The server and the
// operator's subcommands open the file at the same time; SQLite's locks keep them apart.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "reference_server/account_store.h"

struct sqlite3;

namespace ql::reference_server {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept;
};

class SqliteStore final : public AccountStore {
 public:
  /// The schema's version, kept in the file's user_version. A file of the first release
  /// has the tables and version 0.
  static constexpr int kSchemaVersion = 1;

  /// Opens the file and makes or upgrades its tables. Throws StoreError with a message naming
  /// the file when it cannot be opened, read or written, or is of a newer version.
  SqliteStore(const std::string& fileName, OpenMode mode);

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

 private:
  void Upgrade();

  // One connection for all threads: statements are short, and the lock keeps a statement's
  // result and the connection's error message together.
  std::mutex mutex_;
  std::unique_ptr<sqlite3, SqliteCloser> db_;
};

}  // namespace ql::reference_server
