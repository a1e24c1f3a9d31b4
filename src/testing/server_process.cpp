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

void ExpectOneLineError(const RunResult& r, int exitCode, const std::string& errorStart) {
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.err.rfind(errorStart, 0), 0u) << r.err;
  const std::string rest = r.err.substr(std::min(r.err.find('\n') + 1, r.err.size()));
  if (exitCode == 2) {
    EXPECT_EQ(rest.rfind("Usage:\n", 0), 0u) << r.err;
  } else {
    EXPECT_EQ(rest, "") << r.err;
  }
  EXPECT_EQ(r.out, "");
}

}  // namespace ql::reference_server::testing
