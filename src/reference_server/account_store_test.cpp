#include "reference_server/account_store.h"

#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace ql::reference_server {
namespace {

using ::ql::testing::Sandbox;

Account Acme() {
  return {"AB-1", "Acme Ltd", "1 Main St", "Springfield", "IL", "62701", "555-0100"};
}

Installation Posting(const std::string& id, const std::string& path) {
  return {"2024-05-01T09:30:00Z", id, "VAZ22", "1", path, "127.0.0.1"};
}

TEST(AccountStore, AccountsAreKeptWithEveryFieldAndIdsMatchExactly) {
  Sandbox box;
  AccountStore store(box.Path("upd.db"));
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

TEST(AccountStore, ASecondAccountWithTheSameIdIsRefusedAndTheFirstStays) {
  Sandbox box;
  AccountStore store(box.Path("upd.db"));
  ASSERT_TRUE(store.AddAccount(Acme()));
  EXPECT_FALSE(store.AddAccount({"AB-1", "Impostor", "", "", "", "", ""}));
  EXPECT_EQ(store.FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_EQ(store.ListAccounts().size(), 1u);
}

TEST(AccountStore, InstallationsCountTowardsTheirOwnClientOnly) {
  Sandbox box;
  AccountStore store(box.Path("upd.db"));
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
  EXPECT_EQ(store.ListInstallations().size(), 3u);
  EXPECT_TRUE(store.ListInstallations("nobody").empty());
}

TEST(AccountStore, TheSwitchSetThroughOneConnectionIsSeenByAnother) {
  Sandbox box;
  AccountStore server(box.Path("upd.db"));
  AccountStore operatorCommand(box.Path("upd.db"), AccountStore::OpenMode::kExisting);
  EXPECT_TRUE(server.Available());
  operatorCommand.SetAvailable(false);
  EXPECT_FALSE(server.Available());
  operatorCommand.SetAvailable(true);
  EXPECT_TRUE(server.Available());
}

TEST(AccountStore, RecordsSurviveReopening) {
  Sandbox box;
  {
    AccountStore store(box.Path("upd.db"));
    store.AddAccount(Acme());
    store.RecordInstallation(Posting("AB-1", "C:\\Q"));
    store.SetAvailable(false);
  }
  AccountStore again(box.Path("upd.db"), AccountStore::OpenMode::kExisting);
  EXPECT_EQ(again.FindAccount("AB-1")->name, "Acme Ltd");
  EXPECT_EQ(again.NextCounter("AB-1"), 2);
  EXPECT_FALSE(again.Available());
}

TEST(AccountStore, AFileThatCannotBeOpenedIsReportedWithItsName) {
  Sandbox box;
  box.MakeDir("folder.db");
  struct Case {
    std::string file;
    AccountStore::OpenMode mode;
  };
  const Case cases[] = {
      {box.Path("no-such-folder/upd.db"), AccountStore::OpenMode::kCreate},
      {box.Path("folder.db"), AccountStore::OpenMode::kCreate},
      {box.Path("missing.db"), AccountStore::OpenMode::kExisting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      AccountStore store(c.file, c.mode);
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot open database " + c.file + ": ", 0), 0u)
          << e.what();
    }
  }
  EXPECT_FALSE(box.Exists("missing.db"));
}

}  // namespace
}  // namespace ql::reference_server
