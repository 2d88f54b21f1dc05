// `agent done`: the free notice it sends.
#include <gtest/gtest.h>

#include "agent/register_and_done.hpp"
#include "support/recording_server.hpp"

namespace quarn::agent {
namespace {

// Runs each case against its own recording server and compares the exact body posted: issue 0
// leaves the member out, 42 puts it in.
TEST(RunDone, NamesTheFinishedIssueOnlyWhenGiven) {
  struct Case {
    std::int64_t issue;
    std::string body;
  };
  for (const Case &c :
       {Case{0, R"({"slot":"quarn-slot-3"})"}, Case{42, R"({"issue":42,"slot":"quarn-slot-3"})"}}) {
    testing::RecordingServer dispatcher;
    ASSERT_TRUE(dispatcher.start());
    const DoneOptions options{
        .slot = "quarn-slot-3", .dispatcherUrl = dispatcher.url(), .issue = c.issue};
    // The slot lookup passed here fails, so success shows that the slot named in the options is
    // enough.
    auto line = runDone(options, net::defaultHttpClient(),
                        [] { return Result<slot::SlotInfo>(fail("not in a slot")); });
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, "slot quarn-slot-3 marked free\n");
    const auto requests = dispatcher.requests();
    // Has to stop the test on a mismatch, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/slot/free");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

} // namespace
} // namespace quarn::agent
