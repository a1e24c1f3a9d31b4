#include "reference_server/postgres_store.h"

#include <libpq-fe.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "formats/credentials.h"
#include "reference_server/store_sql.h"

namespace ql::reference_server {

void PostgresCloser::operator()(pg_conn* conn) const noexcept {
  PQfinish(conn);
}

namespace {

// PostgreSQL's type number of bytea, which every parameter is.
constexpr unsigned int kByteaOid = 17;
// Any number of our own, the same in every server: the lock under which the tables change.
constexpr long long kSchemaLockKey = 0x716c7570647376;  // "qlupdsv"
// A database that does not answer a connection within this time counts as down.
constexpr const char* kConnectTimeoutSeconds = "10";

constexpr const char* kVersion1[] = {
    "CREATE TABLE accounts ("
    " id BYTEA PRIMARY KEY,"
    " name BYTEA NOT NULL,"
    " address BYTEA NOT NULL,"
    " city BYTEA NOT NULL,"
    " state BYTEA NOT NULL,"
    " zip BYTEA NOT NULL,"
    " phone BYTEA NOT NULL)",
    "CREATE TABLE installations ("
    " seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " client_id BYTEA NOT NULL,"
    " folder BYTEA NOT NULL,"
    " counter BYTEA NOT NULL,"
    " path BYTEA NOT NULL,"
    " received_utc BYTEA NOT NULL,"
    " remote_address BYTEA NOT NULL)",
    "CREATE INDEX installations_by_client ON installations (client_id, seq)",
    "CREATE TABLE settings (key BYTEA PRIMARY KEY, value BYTEA NOT NULL)",
};
// kUpgrades[n] takes the tables from version n to n + 1.
constexpr sql::UpgradeStep kUpgrades[] = {{kVersion1, std::size(kVersion1)}};
static_assert(std::size(kUpgrades) == PostgresStore::kSchemaVersion);

// libpq's messages end in a line break, and some run over several lines.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The server's notices ("relation ... already exists, skipping") are not for the operator.
void IgnoreNotice(void* /*arg*/, const char* /*message*/) {}

}  // namespace

bool IsPostgresUrl(std::string_view text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

// A statement's result, its rows in binary form: bytea as its bytes, integers big-endian.
class PostgresStore::Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&&) = delete;
  ~Result() { PQclear(result_); }

  [[nodiscard]] int Rows() const { return PQntuples(result_); }

  /// How many rows an INSERT, UPDATE or DELETE changed.
  [[nodiscard]] int Changed() const { return std::atoi(PQcmdTuples(result_)); }

  [[nodiscard]] std::string Bytes(int row, int column) const {
    return {PQgetvalue(result_, row, column),
            static_cast<std::size_t>(PQgetlength(result_, row, column))};
  }

  [[nodiscard]] std::int64_t Int(int row, int column) const {
    const std::string bytes = Bytes(row, column);
    std::uint64_t value = 0;
    for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    // A four-byte integer is signed in its own width.
    if (bytes.size() == 4 && (value & 0x80000000U) != 0) value |= ~std::uint64_t{0xffffffffU};
    return static_cast<std::int64_t>(value);
  }

  [[nodiscard]] PGresult* raw() const { return result_; }

  [[nodiscard]] Account AccountAt(int row) const {
    return Account{Bytes(row, 0), Bytes(row, 1), Bytes(row, 2), Bytes(row, 3),
                   Bytes(row, 4), Bytes(row, 5), Bytes(row, 6)};
  }

 private:
  PGresult* result_;
};

PostgresStore::PostgresStore(const std::string& url, OpenMode mode) : url_(url) {
  try {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options == nullptr) {
      std::string why = error != nullptr ? OneLine(error) : "out of memory";
      PQfreemem(error);
      throw StoreError(why);
    }
    bool hasPassword = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') {
        hasPassword = true;
      }
    }
    PQconninfoFree(options);
    if (hasPassword) {
      throw StoreError(
          "the address holds a password; put it in the file PGPASSFILE names, or ~/.pgpass");
    }
    Upgrade(mode);
  } catch (const StoreError& e) {
    // The address may hold a password (refused above): no message repeats it.
    throw StoreError("cannot open database " + HideCredentials(url) + ": " +
                     HideCredentials(e.what()));
  }
}

pg_conn* PostgresStore::Connection() {
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
  conn_.reset();
  // Later keywords win, so the address may set its own. A database that vanishes from the
  // network without closing the connection is noticed by TCP's keepalives and time-out
  // within about half a minute, instead of holding every request for ever.
  const char* keywords[] = {"connect_timeout",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "application_name",
                            "dbname",
                            nullptr};
  const char* values[] = {kConnectTimeoutSeconds, "10",         "5",    "3", "30000",
                          "qlupdate-server",      url_.c_str(), nullptr};
  std::unique_ptr<pg_conn, PostgresCloser> conn(PQconnectdbParams(keywords, values, 1));
  if (!conn) throw StoreUnavailable("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw StoreUnavailable(OneLine(PQerrorMessage(conn.get())));
  }
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  conn_ = std::move(conn);
  return conn_.get();
}

PostgresStore::Result PostgresStore::Execute(const char* statement,
                                             std::initializer_list<std::string_view> params,
                                             Retry retry) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  const std::vector<unsigned int> types(params.size(), kByteaOid);
  const std::vector<int> formats(params.size(), 1);
  for (std::string_view p : params) {
    values.push_back(p.data() != nullptr ? p.data() : "");
    lengths.push_back(static_cast<int>(p.size()));
  }
  for (int attempt = 0;; ++attempt) {
    pg_conn* conn = Connection();
    Result result(PQexecParams(conn, statement, static_cast<int>(params.size()), types.data(),
                               values.data(), lengths.data(), formats.data(), 1));
    PGresult* raw = result.raw();
    ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    std::string why = OneLine(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(conn));
    if (PQstatus(conn) != CONNECTION_BAD) throw StoreError(why);
    conn_.reset();
    if (retry == Retry::kNo || attempt > 0) {
      throw StoreUnavailable("the connection to the database broke: " + why);
    }
  }
}

void PostgresStore::Upgrade(OpenMode mode) {
  std::lock_guard lock(mutex_);
  auto run = [this](const std::string& statement) {
    return Execute(statement.c_str(), {}, Retry::kNo);
  };
  // In one transaction under a lock of our own: servers that start together upgrade once,
  // one after the other, and a step that fails leaves the tables as they were.
  run("BEGIN");
  try {
    run("SELECT pg_advisory_xact_lock(" + std::to_string(kSchemaLockKey) + ")");
    int version = 0;
    if (run("SELECT to_regclass('schema_version') IS NOT NULL").Int(0, 0) != 0) {
      Result row = run("SELECT version FROM schema_version");
      if (row.Rows() != 1) throw StoreError("its table schema_version holds no single version");
      version = static_cast<int>(row.Int(0, 0));
    } else if (mode == OpenMode::kExisting) {
      throw StoreError("it holds no tables of the update server (init or serve makes them)");
    } else {
      run("CREATE TABLE schema_version (version INTEGER NOT NULL)");
      run("INSERT INTO schema_version VALUES (0)");
    }
    if (version > kSchemaVersion) throw StoreError(sql::NewerSchema(version, kSchemaVersion));
    for (; version < kSchemaVersion; ++version) {
      const sql::UpgradeStep& step = kUpgrades[version];
      for (std::size_t i = 0; i < step.count; ++i) run(step.statements[i]);
      run("UPDATE schema_version SET version = " + std::to_string(version + 1));
    }
    run("COMMIT");
  } catch (...) {
    if (conn_) PQclear(PQexec(conn_.get(), "ROLLBACK"));
    throw;
  }
}

bool PostgresStore::AddAccount(const Account& a) {
  std::lock_guard lock(mutex_);
  return Execute(sql::kAddAccount, {a.id, a.name, a.address, a.city, a.state, a.zip, a.phone},
                 Retry::kNo)
             .Changed() == 1;
}

bool PostgresStore::RemoveAccount(std::string_view id) {
  std::lock_guard lock(mutex_);
  return Execute(sql::kRemoveAccount, {id}, Retry::kNo).Changed() == 1;
}

std::optional<Account> PostgresStore::FindAccount(std::string_view id) {
  std::lock_guard lock(mutex_);
  Result row = Execute(sql::kFindAccount, {id}, Retry::kOnNewConnection);
  if (row.Rows() == 0) return std::nullopt;
  return row.AccountAt(0);
}

std::int64_t PostgresStore::NextCounter(std::string_view id) {
  std::lock_guard lock(mutex_);
  return Execute(sql::kNextCounter, {id}, Retry::kOnNewConnection).Int(0, 0);
}

std::vector<AccountSummary> PostgresStore::ListAccounts() {
  std::lock_guard lock(mutex_);
  Result rows = Execute(sql::kListAccounts, {}, Retry::kOnNewConnection);
  std::vector<AccountSummary> result;
  for (int r = 0; r < rows.Rows(); ++r) result.push_back({rows.AccountAt(r), rows.Int(r, 7)});
  return result;
}

bool PostgresStore::RecordInstallation(const Installation& i) {
  std::lock_guard lock(mutex_);
  // Outside a transaction block the statement is committed when its result arrives. It is
  // never sent twice: a broken connection may have committed it.
  return Execute(sql::kRecordInstallation,
                 {i.clientId, i.folder, i.counter, i.path, i.receivedUtc, i.remoteAddress},
                 Retry::kNo)
             .Changed() == 1;
}

std::vector<Installation> PostgresStore::ListInstallations(
    const std::optional<std::string>& clientId) {
  std::lock_guard lock(mutex_);
  Result rows = clientId
                    ? Execute(sql::kListInstallationsOfClient, {*clientId}, Retry::kOnNewConnection)
                    : Execute(sql::kListInstallations, {}, Retry::kOnNewConnection);
  std::vector<Installation> result;
  for (int r = 0; r < rows.Rows(); ++r) {
    result.push_back({rows.Bytes(r, 0), rows.Bytes(r, 1), rows.Bytes(r, 2), rows.Bytes(r, 3),
                      rows.Bytes(r, 4), rows.Bytes(r, 5)});
  }
  return result;
}

bool PostgresStore::Available() {
  std::lock_guard lock(mutex_);
  Result row = Execute(sql::kReadSetting, {sql::kAvailableKey}, Retry::kOnNewConnection);
  return row.Rows() == 0 || row.Bytes(0, 0) != "false";
}

void PostgresStore::SetAvailable(bool available) {
  std::lock_guard lock(mutex_);
  // Setting the switch twice does no harm.
  Execute(sql::kWriteSetting, {sql::kAvailableKey, available ? "true" : "false"},
          Retry::kOnNewConnection);
}

}  // namespace ql::reference_server
