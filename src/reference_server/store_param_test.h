// What the tests that run against both stores share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "reference_server/account_store.h"

namespace ql::reference_server {

/// The name a parameterised test gets for the store it runs against: "Sqlite" or "Postgres".
inline std::string StoreName(const ::testing::TestParamInfo<StoreLocation::Kind>& param) {
  return param.param == StoreLocation::Kind::kSqlite ? "Sqlite" : "Postgres";
}

}  // namespace ql::reference_server
