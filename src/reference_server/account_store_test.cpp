#include "reference_server/account_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "formats/credentials.h"
#include "reference_server/postgres_store.h"
#include "reference_server/sqlite_store.h"
#include "reference_server/store_param_test.h"
#include "testing/postgres_server.h"
#include "testing/sandbox.h"

namespace ql::reference_server {
namespace {

using ::ql::testing::PostgresServer;
using ::ql::testing::Sandbox;

Account Acme() {
  return {"AB-1", "Acme Ltd", "1 Main St", "Springfield", "IL", "62701", "555-0100"};
}

Installation Posting(const std::string& id, const std::string& path) {
  return {"2024-05-01T09:30:00Z", id, "VAZ22", "1", path, "127.0.0.1"};
}

// Each test runs against both stores: a new SQLite file, or a new database of the test
// program's PostgreSQL server.
class AccountStoreTest : public ::testing::TestWithParam<StoreLocation::Kind> {
 protected:
  AccountStoreTest() {
    if (GetParam() == StoreLocation::Kind::kPostgres) {
      location_ = {StoreLocation::Kind::kPostgres, PostgresServer::Shared().NewDatabase()};
    } else {
      location_ = {StoreLocation::Kind::kSqlite, box_.Path("upd.db")};
    }
  }

  std::unique_ptr<AccountStore> Open(OpenMode mode = OpenMode::kCreate) {
    return OpenStore(location_, mode);
  }

  Sandbox box_;
  StoreLocation location_;
};

INSTANTIATE_TEST_SUITE_P(Stores, AccountStoreTest,
                         ::testing::Values(StoreLocation::Kind::kSqlite,
                                           StoreLocation::Kind::kPostgres),
                         StoreName);

TEST_P(AccountStoreTest, AccountsAreKeptWithEveryFieldAndIdsMatchExactly) {
  auto owner = Open();
  AccountStore& store = *owner;
  ASSERT_TRUE(store.AddAccount(Acme()));
  ASSERT_TRUE(store.AddAccount({"ab-1", "Lower Case Inc", "", "", "", "", ""}));

  auto found = store.FindAccount("AB-1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "Acme Ltd");
  EXPECT_EQ(found->address, "1 Main St");
  EXPECT_EQ(found->city, "Springfield");
  EXPECT_EQ(found->state, "IL");
  EXPECT_EQ(found->zip, "62701");
  EXPECT_EQ(found->phone, "555-0100");
  EXPECT_EQ(store.FindAccount("ab-1")->name, "Lower Case Inc");
  EXPECT_FALSE(store.FindAccount("Ab-1").has_value());
  EXPECT_FALSE(store.FindAccount("AB-1 ").has_value());
}

TEST_P(AccountStoreTest, ASecondAccountWithTheSameIdIsRefusedAndTheFirstStays) {
  auto owner = Open();
  AccountStore& store = *owner;
  ASSERT_TRUE(store.AddAccount(Acme()));
  EXPECT_FALSE(store.AddAccount({"AB-1", "Impostor", "", "", "", "", ""}));
  EXPECT_EQ(store.FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_EQ(store.ListAccounts().size(), 1u);
}

TEST_P(AccountStoreTest, InstallationsCountTowardsTheirOwnClientOnly) {
  auto owner = Open();
  AccountStore& store = *owner;
  store.AddAccount(Acme());
  store.AddAccount({"ZZ-9", "Other", "", "", "", "", ""});
  // Empty fields are what the wizard sends when it knows nothing; they must stay texts.
  Installation empty{"2024-05-01T09:30:00Z", "AB-1", "", "", "", "10.0.0.7"};
  ASSERT_TRUE(store.RecordInstallation(empty));
  ASSERT_TRUE(store.RecordInstallation(Posting("ZZ-9", "D:\\Q")));
  ASSERT_TRUE(store.RecordInstallation(Posting("AB-1", "C:\\Program Files\\Q\\")));
  EXPECT_FALSE(store.RecordInstallation(Posting("nobody", "X")));

  EXPECT_EQ(store.NextCounter("AB-1"), 3);
  EXPECT_EQ(store.NextCounter("ZZ-9"), 2);
  EXPECT_EQ(store.NextCounter("nobody"), 1);
  auto accounts = store.ListAccounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].account.id, "AB-1");
  EXPECT_EQ(accounts[0].nextCounter, 3);
  EXPECT_EQ(accounts[1].nextCounter, 2);

  EXPECT_EQ(store.ListInstallations("AB-1"),
            (std::vector<Installation>{empty, Posting("AB-1", "C:\\Program Files\\Q\\")}));
  EXPECT_EQ(store.ListInstallations(std::nullopt).size(), 3u);
  EXPECT_TRUE(store.ListInstallations("nobody").empty());

  // A removed account is no longer found, and its installations stay on record: added
  // again, it goes on counting from them.
  EXPECT_TRUE(store.RemoveAccount("AB-1"));
  EXPECT_FALSE(store.RemoveAccount("AB-1"));
  EXPECT_FALSE(store.FindAccount("AB-1").has_value());
  EXPECT_FALSE(store.RecordInstallation(Posting("AB-1", "after")));
  EXPECT_EQ(store.ListInstallations(std::nullopt).size(), 3u);
  ASSERT_TRUE(store.AddAccount(Acme()));
  EXPECT_EQ(store.NextCounter("AB-1"), 3);
}

TEST_P(AccountStoreTest, EveryFieldKeepsItsBytesWhateverTheirEncoding) {
  // A workstation sends its folders in its own code page (here Windows-1252's "é" and a
  // byte no encoding takes); the store keeps what came, byte for byte.
  auto store = Open();
  const std::string odd = "C:\\Caf\xE9\\\x81\xFF\\";
  ASSERT_TRUE(store->AddAccount({"AB-1", "Caf\xE9 M\xC3\xBCller", "", "", "", "", ""}));
  Installation posting{"2024-05-01T09:30:00Z", "AB-1", odd, "\xE9", odd, "::1"};
  ASSERT_TRUE(store->RecordInstallation(posting));
  EXPECT_FALSE(store->RecordInstallation({"t", "AB-1\xE9", "", "", "", ""}));
  EXPECT_EQ(store->ListInstallations("AB-1"), std::vector<Installation>{posting});
  EXPECT_EQ(store->FindAccount("AB-1")->name, "Caf\xE9 M\xC3\xBCller");
}

TEST_P(AccountStoreTest, TheSwitchSetThroughOneConnectionIsSeenByAnother) {
  auto server = Open();
  auto operatorCommand = Open(OpenMode::kExisting);
  EXPECT_TRUE(server->Available());
  operatorCommand->SetAvailable(false);
  EXPECT_FALSE(server->Available());
  operatorCommand->SetAvailable(true);
  EXPECT_TRUE(server->Available());
}

TEST_P(AccountStoreTest, RecordsSurviveReopening) {
  {
    auto store = Open();
    store->AddAccount(Acme());
    store->RecordInstallation(Posting("AB-1", "C:\\Q"));
    store->SetAvailable(false);
  }
  auto again = Open(OpenMode::kExisting);
  EXPECT_EQ(again->FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_EQ(again->NextCounter("AB-1"), 2);
  EXPECT_FALSE(again->Available());
}

TEST(AccountStore, AStoreThatCannotBeOpenedIsReportedWithItsName) {
  Sandbox box;
  box.MakeDir("folder.db");
  PostgresServer& pg = PostgresServer::Shared();
  const std::string pgBase = "postgresql://qltest@127.0.0.1:" + std::to_string(pg.port());
  using Kind = StoreLocation::Kind;
  struct Case {
    Kind kind;
    std::string where;
    OpenMode mode;
    std::string why;  // how the reason starts; "" for any
  };
  const Case cases[] = {
      {Kind::kSqlite, box.Path("no-such-folder/upd.db"), OpenMode::kCreate, ""},
      {Kind::kSqlite, box.Path("folder.db"), OpenMode::kCreate, ""},
      {Kind::kSqlite, box.Path("missing.db"), OpenMode::kExisting, ""},
      // A database that does not exist, and one that exists but was never made a store.
      {Kind::kPostgres, pgBase + "/no_such_db", OpenMode::kCreate, ""},
      {Kind::kPostgres, pgBase + "/postgres", OpenMode::kExisting,
       "it holds no tables of the update server"},
      {Kind::kPostgres, "postgresql://qltest:secret@127.0.0.1:1/x", OpenMode::kCreate,
       "the address holds a password"},
      {Kind::kPostgres, "postgresql://127.0.0.1:1/x?password=secret", OpenMode::kCreate,
       "the address holds a password"},
      {Kind::kPostgres, "postgresql://127.0.0.1:1/x", OpenMode::kCreate, "connection to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    try {
      auto store = OpenStore({c.kind, c.where}, c.mode);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      // The address as given, but never its password.
      const std::string start = "cannot open database " + HideCredentials(c.where) + ": ";
      EXPECT_EQ(std::string(e.what()).rfind(start + c.why, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(box.Exists("missing.db"));
}

TEST(AccountStore, AFileOfTheFirstReleaseIsTakenUpWithItsRecords) {
  Sandbox box;
  const std::string file = box.Path("upd.db");
  // The first release's tables, without a version, as its server left them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE accounts (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL,"
                   " address TEXT NOT NULL DEFAULT '', city TEXT NOT NULL DEFAULT '',"
                   " state TEXT NOT NULL DEFAULT '', zip TEXT NOT NULL DEFAULT '',"
                   " phone TEXT NOT NULL DEFAULT '');"
                   "CREATE TABLE installations (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " client_id TEXT NOT NULL REFERENCES accounts(id), folder TEXT NOT NULL,"
                   " counter TEXT NOT NULL, path TEXT NOT NULL, received_utc TEXT NOT NULL,"
                   " remote_address TEXT NOT NULL);"
                   "CREATE INDEX installations_by_client ON installations(client_id, seq);"
                   "CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
                   "INSERT INTO accounts VALUES ('AB-1', 'Acme Ltd', '', '', '', '', '');"
                   "INSERT INTO installations (client_id, folder, counter, path, received_utc,"
                   " remote_address) VALUES ('AB-1', 'F', '1', 'C:\\Q', 't', '127.0.0.1');"
                   "INSERT INTO settings VALUES ('available', 'false')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  SqliteStore again(file, OpenMode::kExisting);
  EXPECT_EQ(again.FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_EQ(again.NextCounter("AB-1"), 2);
  EXPECT_FALSE(again.Available());
  EXPECT_TRUE(again.RecordInstallation(Posting("AB-1", "D:\\Q")));
  EXPECT_EQ(again.NextCounter("AB-1"), 3);
}

TEST(AccountStore, AStoreOfANewerServerIsRefused) {
  Sandbox box;
  const std::string file = box.Path("upd.db");
  { SqliteStore made(file, OpenMode::kCreate); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const std::string url = PostgresServer::Shared().NewDatabase();
  { PostgresStore made(url, OpenMode::kCreate); }
  PostgresServer::Shared().Execute(url, "UPDATE schema_version SET version = 99");

  for (const StoreLocation& location : {StoreLocation{StoreLocation::Kind::kSqlite, file},
                                        StoreLocation{StoreLocation::Kind::kPostgres, url}}) {
    SCOPED_TRACE(location.where);
    try {
      auto store = OpenStore(location, OpenMode::kCreate);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot open database " + location.where +
                    ": its tables are of version 99, made by a newer server; this one knows "
                    "version 1 and older");
    }
  }
}

TEST(AccountStore, ServersThatStartTogetherMakeTheTablesOnce) {
  const std::string url = PostgresServer::Shared().NewDatabase();
  std::vector<std::thread> starting;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 4; ++i) {
    starting.emplace_back([&] {
      try {
        PostgresStore store(url, OpenMode::kCreate);
      } catch (const StoreError&) {
        ++failed;
      }
    });
  }
  for (auto& t : starting) t.join();
  EXPECT_EQ(failed, 0);
  PostgresStore store(url, OpenMode::kExisting);
  EXPECT_TRUE(store.AddAccount(Acme()));
}

TEST(AccountStore, APostgresStoreConnectsAgainAfterItsDatabaseCameBack) {
  PostgresServer& pg = PostgresServer::Shared();
  PostgresStore store(pg.NewDatabase(), OpenMode::kCreate);
  ASSERT_TRUE(store.AddAccount(Acme()));
  pg.Crash();
  // While it is down: the database cannot be reached, which the server answers with 503.
  EXPECT_THROW((void)store.FindAccount("AB-1"), StoreUnavailable);
  EXPECT_THROW(store.RecordInstallation(Posting("AB-1", "down")), StoreUnavailable);
  pg.Start();
  // A read goes through on a new connection at once; so does the next posting.
  EXPECT_EQ(store.FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_TRUE(store.RecordInstallation(Posting("AB-1", "back")));
  // A broken connection found by a posting is not retried: the posting may have been
  // committed, and a second one would count twice.
  pg.Crash();
  pg.Start();
  EXPECT_THROW(store.RecordInstallation(Posting("AB-1", "lost")), StoreUnavailable);
  EXPECT_TRUE(store.RecordInstallation(Posting("AB-1", "again")));
  std::vector<std::string> paths;
  for (const Installation& i : store.ListInstallations("AB-1")) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"back", "again"}));
}

}  // namespace
}  // namespace ql::reference_server
