// The hasher that runs beside a download gives what the one-shot digest gives.
#include "kovftp/background_hash.h"

#include <gtest/gtest.h>

#include "formats/signing.h"
#include "testing/ftp_server.h"

namespace ql::kovftp {
namespace {

TEST(BackgroundSha256, AgreesWithTheOneShotDigestAcrossBlocksAndRestarts) {
  // Pieces of odd sizes that straddle the hasher's blocks, several blocks in all, so that
  // its thread falls behind and catches up.
  const std::string bytes = testing::TestBytes(3 * 1024 * 1024 + 12345, 7);
  BackgroundSha256 sha;
  for (int round = 0; round < 2; ++round) {
    std::size_t at = 0;
    for (std::size_t piece = 1; at < bytes.size(); piece = piece * 3 + 1) {
      const std::size_t take = std::min(piece % 700001, bytes.size() - at);
      sha.Update(bytes.data() + at, take);
      at += take;
    }
    EXPECT_EQ(sha.HexDigest(), Sha256Hex(bytes)) << round;
    // What was added before a restart counts for nothing.
    sha.Restart();
    sha.Update("abandoned", 9);
    sha.Restart();
  }
  EXPECT_EQ(sha.HexDigest(), Sha256Hex(""));
}

}  // namespace
}  // namespace ql::kovftp
