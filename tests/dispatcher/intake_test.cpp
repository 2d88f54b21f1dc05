// Reading /claude commands out of comments.
#include "engine/intake.hpp"

#include <gtest/gtest.h>

#include "dispatcher_fixture.hpp"
#include "engine/dispatcher.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {
namespace {

TEST(ParseClaudeCommand, Table) {
  struct Case {
    const char *comment;
    bool found;
    bool stop;
    const char *intent;
  };
  const Case cases[] = {
      {"/claude fix the login test", true, false, "fix the login test"},
      {"Could you look at this? /Claude add a retry", true, false, "add a retry"},
      {"/claude", true, false, ""},
      {"/claude   \n  \n", true, false, ""},
      {"/claude STOP", true, true, ""},
      {"/claude cancel", true, true, ""},
      {"/CLAUDE Cancel\nmore", true, true, ""},
      {"/claude stop now", true, false, "stop now"},
      {"/claude stop.", true, false, "stop."},
      {"/claude refactor\nand then the rest\nof it", true, false, "refactor"},
      {"/claude\nstop", true, true, ""},
      {"/claude \r\n\t  fix it  \r\nnext", true, false, "fix it"},
      {"please see /claude-docs", true, false, "-docs"},
      {"a comment without the command", false, false, ""},
      {"/clau de", false, false, ""},
      {"first /claude one, then /claude two", true, false, "one, then /claude two"},
      // Unicode white space is trimmed; case is kept in the intent.
      {"/claude\u00a0\u3000Fix Ünïcode\u2003", true, false, "Fix Ünïcode"},
      // Text before the command that changes length when lower-cased does not
      // move where the intent starts.
      {"\u0130\u0130\u0130 /claude keep this", true, false, "keep this"},
      {"/claude st\u0130p", true, false, "st\u0130p"},
  };
  for (const Case &c : cases) {
    const ClaudeCommand got = parseClaudeCommand(c.comment);
    EXPECT_EQ(got.found, c.found) << c.comment;
    EXPECT_EQ(got.stop, c.stop) << c.comment;
    EXPECT_EQ(got.intent, c.intent) << c.comment;
  }
}

// Only a /claude command and a closed pull request wait on slots, Forgejo or
// the dispatcher's lock; everything else is answered at once. With no room
// for a waiting event, the ones that would wait are refused "busy".
TEST(EventWaits, Table) {
  struct Case {
    const char *body;
    bool waits;
  };
  const Case cases[] = {
      {R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"looks good"})", false},
      {R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"/claude fix"})", true},
      {R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"/CLAUDE stop"})", true},
      // An escaped letter is still the command.
      {R"({"event":"issue_comment","repo":"o/r","issue":1,"comment":"/\u0063laude go"})", true},
      {R"({"event":"pull_request_closed","repo":"o/r","issue":1,"status":"merged"})", true},
      {R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure"})", false},
      {R"({"event":"something_new"})", false},
  };
  DispatcherSettings settings;
  settings.repo = "o/r";
  settings.commenter = std::make_shared<testing::RecordingCommenter>();
  settings.maxWaiting = 0;
  auto dispatcher = Dispatcher::create(std::move(settings), {});
  for (const Case &c : cases) {
    const auto evt = slot::readWakeupEvent(c.body);
    ASSERT_TRUE(evt) << c.body;
    const EventReply reply = testing::deliver(*dispatcher, *evt);
    EXPECT_EQ(reply.status, c.waits ? 503 : 200) << c.body;
    EXPECT_EQ(reply.text, c.waits ? "busy" : "") << c.body;
  }
}

} // namespace
} // namespace quarn::dispatcher
