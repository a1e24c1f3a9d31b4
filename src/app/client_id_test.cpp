#include "run/client_id.h"

#include <gtest/gtest.h>

#include "app/qlstep1_args.h"
#include "formats/text.h"
#include "testing/client_id_cases.h"

namespace ql {
namespace {

// The box takes a pasted text through the form's key handler, and the unattended run types
// --client-id the same way: for every ID the command line takes, the run gets what a
// person pasting it would have got; what it refuses, it says why.
TEST(ClientIdTest, TheCommandLineTakesWhatTheBoxTakesAndSaysWhyNot) {
  for (const testing::ClientIdCase& c : testing::ClientIdCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trim(ClientIdFromText(c.given, ClientIdTypedCharacter)), c.id);
    EXPECT_TRUE(ClientIdUsable(c.id));

    const Qlstep1Command command = ParseQlstep1Args({"--unattended", "--client-id", c.given});
    if (c.commandLine.empty()) {
      ASSERT_EQ(command.mode, Qlstep1Command::Mode::kUnattended) << command.error;
      EXPECT_EQ(Trim(ClientIdFromText(command.policy.clientId, ClientIdTypedCharacter)), c.id);
    } else {
      EXPECT_EQ(command.mode, Qlstep1Command::Mode::kBad);
      EXPECT_EQ(command.error, c.commandLine);
    }
  }
}

}  // namespace
}  // namespace ql
