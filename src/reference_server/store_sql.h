// The statements both stores run, written once. Parameters are $1, $2, ... as PostgreSQL
// numbers them; SQLite reads "?1" for "$1" (SqliteStore turns one into the other), so each
// statement means the same in both. Only the tables differ (each store's own schema).
#pragma once

#include <cstddef>
#include <string>

namespace ql::reference_server::sql {

inline constexpr const char* kAddAccount =
    "INSERT INTO accounts (id, name, address, city, state, zip, phone)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO NOTHING";

inline constexpr const char* kRemoveAccount = "DELETE FROM accounts WHERE id = $1";

inline constexpr const char* kFindAccount =
    "SELECT id, name, address, city, state, zip, phone FROM accounts WHERE id = $1";

inline constexpr const char* kNextCounter =
    "SELECT COUNT(*) + 1 FROM installations WHERE client_id = $1";

inline constexpr const char* kListAccounts =
    "SELECT a.id, a.name, a.address, a.city, a.state, a.zip, a.phone,"
    " (SELECT COUNT(*) FROM installations i WHERE i.client_id = a.id) + 1"
    " FROM accounts a ORDER BY a.id";

// The account check and the insert are one statement so that they cannot be split.
inline constexpr const char* kRecordInstallation =
    "INSERT INTO installations"
    " (client_id, folder, counter, path, received_utc, remote_address)"
    " SELECT $1, $2, $3, $4, $5, $6 WHERE EXISTS (SELECT 1 FROM accounts WHERE id = $1)";

inline constexpr const char* kListInstallations =
    "SELECT received_utc, client_id, folder, counter, path, remote_address FROM installations"
    " ORDER BY seq";

inline constexpr const char* kListInstallationsOfClient =
    "SELECT received_utc, client_id, folder, counter, path, remote_address FROM installations"
    " WHERE client_id = $1 ORDER BY seq";

inline constexpr const char* kReadSetting = "SELECT value FROM settings WHERE key = $1";

inline constexpr const char* kWriteSetting =
    "INSERT INTO settings (key, value) VALUES ($1, $2)"
    " ON CONFLICT (key) DO UPDATE SET value = excluded.value";

inline constexpr const char* kAvailableKey = "available";

/// One step of the tables from a version to the next: statements run in one transaction.
struct UpgradeStep {
  const char* const* statements;
  std::size_t count;
};

/// Why a store whose tables are of a newer version than this server knows is refused.
inline std::string NewerSchema(int found, int known) {
  return "its tables are of version " + std::to_string(found) +
         ", made by a newer server; this one knows version " + std::to_string(known) + " and older";
}

}  // namespace ql::reference_server::sql
