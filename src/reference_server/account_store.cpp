#include "reference_server/account_store.h"

#include "reference_server/postgres_store.h"
#include "reference_server/sqlite_store.h"

namespace ql::reference_server {

std::unique_ptr<AccountStore> OpenStore(const StoreLocation& location, OpenMode mode) {
  if (location.kind == StoreLocation::Kind::kPostgres) {
    return std::make_unique<PostgresStore>(location.where, mode);
  }
  return std::make_unique<SqliteStore>(location.where, mode);
}

}  // namespace ql::reference_server
