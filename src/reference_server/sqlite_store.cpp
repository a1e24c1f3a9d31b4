#include "reference_server/sqlite_store.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

#include "reference_server/store_sql.h"

namespace ql::reference_server {

void SqliteCloser::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

namespace {

// Long enough for an operator's subcommand and a burst of postings to take turns on the
// file; the server's clients wait for their replies anyway.
constexpr int kBusyTimeoutMs = 10000;

// The steps from one version of the tables to the next: kUpgrades[n] takes version n to
// n + 1. The first makes the tables where they are missing, so a file of the first release
// (the tables without a version) is taken up as it is, with its records.
constexpr const char* kVersion1[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " name TEXT NOT NULL,"
    " address TEXT NOT NULL DEFAULT '',"
    " city TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL DEFAULT '',"
    " zip TEXT NOT NULL DEFAULT '',"
    " phone TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS installations ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " client_id TEXT NOT NULL,"
    " folder TEXT NOT NULL,"
    " counter TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " received_utc TEXT NOT NULL,"
    " remote_address TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS installations_by_client ON installations(client_id, seq)",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
};
constexpr sql::UpgradeStep kUpgrades[] = {{kVersion1, std::size(kVersion1)}};
static_assert(std::size(kUpgrades) == SqliteStore::kSchemaVersion);

// SQLite's message, with the system's reason when a file operation failed: "unable to
// open database file" alone does not say whether the folder is missing or not writable.
std::string ErrorText(sqlite3* db) {
  if (db == nullptr) return "out of memory";
  std::string text = sqlite3_errmsg(db);
  if (int err = sqlite3_system_errno(db); err != 0) {
    text += " (";
    text += std::strerror(err);
    text += ")";
  }
  return text;
}

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};

// A prepared statement with its parameters bound in order. The shared statements number
// their parameters $1, $2, ...; SQLite's own form of a numbered parameter is ?1, ?2, ...
class Statement {
 public:
  template <typename... Params>
  Statement(sqlite3* db, std::string sql, const Params&... params) : db_(db) {
    for (char& c : sql) {
      if (c == '$') c = '?';
    }
    sqlite3_stmt* raw = nullptr;
    Check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr));
    stmt_.reset(raw);
    int index = 0;
    (Bind(++index, params), ...);
  }

  /// true while there is a row to read.
  bool Step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Check(rc);
    return false;
  }

  /// Runs a statement whose rows nobody wants; how many rows it changed.
  int Run() {
    while (Step()) {
    }
    return sqlite3_changes(db_);
  }

  [[nodiscard]] std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_.get(), column);
    if (text == nullptr) return {};
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column))};
  }

  [[nodiscard]] std::int64_t Int(int column) const {
    return sqlite3_column_int64(stmt_.get(), column);
  }

 private:
  void Bind(int index, std::string_view value) {
    // A null pointer would bind SQL NULL; an empty value must stay an empty text.
    const char* data = value.data() != nullptr ? value.data() : "";
    Check(sqlite3_bind_text(stmt_.get(), index, data, static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void Bind(int index, const std::string& value) { Bind(index, std::string_view(value)); }
  void Bind(int index, const char* value) { Bind(index, std::string_view(value)); }

  void Check(int rc) const {
    if (rc != SQLITE_OK) throw StoreError(ErrorText(db_));
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt_;
};

Account AccountFromRow(const Statement& row) {
  return Account{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                 row.Text(4), row.Text(5), row.Text(6)};
}

int UserVersion(sqlite3* db) {
  Statement row(db, "PRAGMA user_version");
  row.Step();
  return static_cast<int>(row.Int(0));
}

}  // namespace

SqliteStore::SqliteStore(const std::string& fileName, OpenMode mode) {
  int flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::kCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(fileName.c_str(), &raw, flags, nullptr);
  // SQLite hands out a connection even when opening fails; it must be closed all the same.
  db_.reset(raw);
  try {
    if (rc != SQLITE_OK) throw StoreError(ErrorText(raw));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Readers then never wait for the writer, so listings do not stall the server.
    Statement(raw, "PRAGMA journal_mode=WAL").Run();
    Upgrade();
  } catch (const StoreError& e) {
    throw StoreError("cannot open database " + fileName + ": " + e.what());
  }
}

void SqliteStore::Upgrade() {
  sqlite3* db = db_.get();
  for (int version = UserVersion(db); version < kSchemaVersion;) {
    // Each step in a transaction of its own that holds the write lock from the start, so
    // that two programs that open the file together take the steps once, one after the
    // other; the version is read again under the lock.
    Statement(db, "BEGIN IMMEDIATE").Run();
    try {
      version = UserVersion(db);
      if (version < kSchemaVersion) {
        const sql::UpgradeStep& step = kUpgrades[version];
        for (std::size_t i = 0; i < step.count; ++i) Statement(db, step.statements[i]).Run();
        ++version;
        Statement(db, "PRAGMA user_version = " + std::to_string(version)).Run();
      }
      Statement(db, "COMMIT").Run();
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  if (int version = UserVersion(db); version > kSchemaVersion) {
    throw StoreError(sql::NewerSchema(version, kSchemaVersion));
  }
}

bool SqliteStore::AddAccount(const Account& a) {
  std::lock_guard lock(mutex_);
  return Statement(db_.get(), sql::kAddAccount, a.id, a.name, a.address, a.city, a.state, a.zip,
                   a.phone)
             .Run() == 1;
}

bool SqliteStore::RemoveAccount(std::string_view id) {
  std::lock_guard lock(mutex_);
  return Statement(db_.get(), sql::kRemoveAccount, id).Run() == 1;
}

std::optional<Account> SqliteStore::FindAccount(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), sql::kFindAccount, id);
  if (!row.Step()) return std::nullopt;
  return AccountFromRow(row);
}

std::int64_t SqliteStore::NextCounter(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), sql::kNextCounter, id);
  row.Step();
  return row.Int(0);
}

std::vector<AccountSummary> SqliteStore::ListAccounts() {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), sql::kListAccounts);
  std::vector<AccountSummary> result;
  while (row.Step()) result.push_back({AccountFromRow(row), row.Int(7)});
  return result;
}

bool SqliteStore::RecordInstallation(const Installation& i) {
  std::lock_guard lock(mutex_);
  // Outside a transaction the statement commits before it returns.
  return Statement(db_.get(), sql::kRecordInstallation, i.clientId, i.folder, i.counter, i.path,
                   i.receivedUtc, i.remoteAddress)
             .Run() == 1;
}

std::vector<Installation> SqliteStore::ListInstallations(
    const std::optional<std::string>& clientId) {
  std::lock_guard lock(mutex_);
  std::optional<Statement> row;
  if (clientId) {
    row.emplace(db_.get(), sql::kListInstallationsOfClient, *clientId);
  } else {
    row.emplace(db_.get(), sql::kListInstallations);
  }
  std::vector<Installation> result;
  while (row->Step()) {
    result.push_back(
        {row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Text(5)});
  }
  return result;
}

bool SqliteStore::Available() {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), sql::kReadSetting, sql::kAvailableKey);
  return !row.Step() || row.Text(0) != "false";
}

void SqliteStore::SetAvailable(bool available) {
  std::lock_guard lock(mutex_);
  Statement(db_.get(), sql::kWriteSetting, sql::kAvailableKey, available ? "true" : "false").Run();
}

}  // namespace ql::reference_server
