/*
 * Builds the command lines that prepare a store and checks what the program's runs gave back. Each
 * run goes through RunProgram, which the platform's file supplies, so nothing here depends on the
 * platform.
 */
#include "testing/server_process.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

namespace ql::reference_server::testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> StoreOption(const std::string& store) {
  if (store.rfind("postgresql://", 0) == 0) return {"--database", store};
  return {"--db", store};
}

void MakeStoreWithAcme(const std::string& store, const std::string& folder) {
  const std::vector<std::string> option = StoreOption(store);
  std::vector<std::string> init{"init"};
  init.insert(init.end(), option.begin(), option.end());
  std::vector<std::string> add{"add-account"};
  add.insert(add.end(), option.begin(), option.end());
  add.insert(add.end(), {"--id", "AB-1", "--name", "Acme Ltd"});
  // The order matters: the account needs the store that init makes, and a failed ASSERT_EQ returns
  // before the next command runs.
  for (const std::vector<std::string>& args : {init, add}) {
    RunResult r = RunProgram(args, folder);
    ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  }
}

void ExpectOneLineError(const RunResult& r, int exitCode, const std::string& errorStart) {
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.err.rfind(errorStart, 0), 0u) << r.err;
  // For "bad\n" the line feed is at 3, so rest starts at 4 and is empty. Without one, npos + 1
  // wraps to 0 and rest is the whole text.
  const std::string rest = r.err.substr(std::min(r.err.find('\n') + 1, r.err.size()));
  if (exitCode == 2) {
    EXPECT_EQ(rest.rfind("Usage:\n", 0), 0u) << r.err;
  } else {
    EXPECT_EQ(rest, "") << r.err;
  }
  EXPECT_EQ(r.out, "");
}

}  // namespace ql::reference_server::testing
