#include "app/form_handlers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(HandlerRunnerTest, ACloseAskedForDuringAHandlerRunsOnceWhenTheLastHandlerEnds) {
  HandlerRunner runner;
  std::vector<std::string> ran;
  FormHandlers handlers;
  handlers.close = [&] { ran.push_back("close"); };
  handlers.cancelClick = [&] {
    ran.push_back("cancel");
    // As if a close request arrived while the handler waited in a message box, and then
    // a second event ran a handler inside this one.
    EXPECT_TRUE(runner.RequestClose());
    EXPECT_TRUE(runner.closePending());
    EXPECT_TRUE(runner.RequestClose());
    runner.Run([&] { ran.push_back("inner"); });
    ran.push_back("cancel ends");
  };
  runner.SetHandlers(handlers);
  runner.CancelClick();
  EXPECT_EQ(ran, (std::vector<std::string>{"cancel", "inner", "cancel ends", "close"}));
  EXPECT_FALSE(runner.closePending());
}

TEST(HandlerRunnerTest, TheClientIdKeyIsTheHandlersAnswerAndACloseItAskedForFollowsIt) {
  HandlerRunner runner;
  // No key handler: the box takes the character as typed.
  EXPECT_FALSE(runner.HasClientIdKey());
  EXPECT_EQ(runner.ClientIdKey('a'), 'a');

  std::vector<std::string> ran;
  FormHandlers handlers;
  handlers.close = [&] { ran.push_back("close"); };
  handlers.clientIdKey = [&](int keyAscii) {
    ran.push_back("key");
    EXPECT_TRUE(runner.RequestClose());
    return keyAscii == 'a' ? 'A' : 0;
  };
  runner.SetHandlers(handlers);
  EXPECT_TRUE(runner.HasClientIdKey());
  EXPECT_EQ(runner.ClientIdKey('a'), 'A');
  EXPECT_EQ(ran, (std::vector<std::string>{"key", "close"}));
  EXPECT_EQ(runner.ClientIdKey('!'), 0);
}

TEST(HandlerRunnerTest, ARequestWithNoHandlerRunningClosesAtOnceAndNeverAfterTheUnload) {
  HandlerRunner runner;
  int closes = 0;
  FormHandlers handlers;
  handlers.close = [&] {
    ++closes;
    // The close handler unloads; a request it causes does not close again.
    runner.SetUnloaded();
    EXPECT_FALSE(runner.RequestClose());
  };
  runner.SetHandlers(handlers);
  EXPECT_FALSE(runner.RequestClose());
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(runner.RequestClose());
  runner.Run(nullptr);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace ql
