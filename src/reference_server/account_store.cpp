#include "reference_server/account_store.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace ql::reference_server {

void DbCloser::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

namespace {

// Long enough for an operator's subcommand and a burst of postings to take turns on the
// file; the server's clients wait for their replies anyway.
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema[] = {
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
    " client_id TEXT NOT NULL REFERENCES accounts(id),"
    " folder TEXT NOT NULL,"
    " counter TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " received_utc TEXT NOT NULL,"
    " remote_address TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS installations_by_client ON installations(client_id, seq)",
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)",
};

constexpr const char* kAvailableKey = "available";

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

// A prepared statement with its parameters bound in order (?1, ?2, ...).
class Statement {
 public:
  template <typename... Params>
  Statement(sqlite3* db, std::string_view sql, const Params&... params) : db_(db) {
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

  /// Runs a statement whose rows nobody wants.
  void Run() {
    while (Step()) {
    }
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

}  // namespace

AccountStore::AccountStore(const std::string& fileName, OpenMode mode) {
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
    for (const char* sql : kSchema) Statement(raw, sql).Run();
  } catch (const StoreError& e) {
    throw StoreError("cannot open database " + fileName + ": " + e.what());
  }
}

bool AccountStore::AddAccount(const Account& a) {
  std::lock_guard lock(mutex_);
  Statement(db_.get(),
            "INSERT OR IGNORE INTO accounts (id, name, address, city, state, zip, phone)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            a.id, a.name, a.address, a.city, a.state, a.zip, a.phone)
      .Run();
  return sqlite3_changes(db_.get()) == 1;
}

std::optional<Account> AccountStore::FindAccount(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(),
                "SELECT id, name, address, city, state, zip, phone FROM accounts WHERE id = ?1",
                id);
  if (!row.Step()) return std::nullopt;
  return AccountFromRow(row);
}

std::int64_t AccountStore::NextCounter(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), "SELECT COUNT(*) + 1 FROM installations WHERE client_id = ?1", id);
  row.Step();
  return row.Int(0);
}

std::vector<AccountSummary> AccountStore::ListAccounts() {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(),
                "SELECT a.id, a.name, a.address, a.city, a.state, a.zip, a.phone,"
                " (SELECT COUNT(*) FROM installations i WHERE i.client_id = a.id) + 1"
                " FROM accounts a ORDER BY a.id");
  std::vector<AccountSummary> result;
  while (row.Step()) result.push_back({AccountFromRow(row), row.Int(7)});
  return result;
}

bool AccountStore::RecordInstallation(const Installation& i) {
  std::lock_guard lock(mutex_);
  // The account check and the insert are one statement so that they cannot be split.
  Statement(db_.get(),
            "INSERT INTO installations"
            " (client_id, folder, counter, path, received_utc, remote_address)"
            " SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = ?1)",
            i.clientId, i.folder, i.counter, i.path, i.receivedUtc, i.remoteAddress)
      .Run();
  return sqlite3_changes(db_.get()) == 1;
}

std::vector<Installation> AccountStore::ListInstallations(
    const std::optional<std::string>& clientId) {
  std::lock_guard lock(mutex_);
  constexpr std::string_view kColumns =
      "SELECT received_utc, client_id, folder, counter, path, remote_address FROM installations";
  std::optional<Statement> row;
  if (clientId) {
    row.emplace(db_.get(), std::string(kColumns) + " WHERE client_id = ?1 ORDER BY seq", *clientId);
  } else {
    row.emplace(db_.get(), std::string(kColumns) + " ORDER BY seq");
  }
  std::vector<Installation> result;
  while (row->Step()) {
    result.push_back(
        {row->Text(0), row->Text(1), row->Text(2), row->Text(3), row->Text(4), row->Text(5)});
  }
  return result;
}

bool AccountStore::Available() {
  std::lock_guard lock(mutex_);
  Statement row(db_.get(), "SELECT value FROM settings WHERE key = ?1", kAvailableKey);
  return !row.Step() || row.Text(0) != "false";
}

void AccountStore::SetAvailable(bool available) {
  std::lock_guard lock(mutex_);
  Statement(db_.get(),
            "INSERT INTO settings (key, value) VALUES (?1, ?2)"
            " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            kAvailableKey, available ? "true" : "false")
      .Run();
}

}  // namespace ql::reference_server
