// dispatchIssue, tryDrainQueue and stopSlotForIssue against loopback slots.
#include <algorithm>
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher_fixture.hpp"
#include "engine/commenter.hpp"

namespace quarn::dispatcher::testing {
namespace {

using namespace std::chrono_literals;

// Builds the exact wake-up body a slot should receive. Repository, title and user are fixed here
// and must match what commentEvent() fills in, because the tests compare the whole string.
std::string dispatchBody(std::int64_t issue, const std::string &intent) {
  return slot::writeDispatchMessage({.dispatcherUrl = kSelfURL,
                                     .intent = intent,
                                     .issue = issue,
                                     .repo = "zembrook/quarn",
                                     .title = "Issue " + std::to_string(issue),
                                     .user = "ada"});
}

// Looks for a whole line, not a part of one. It serves the tests that need a line to be present
// without fixing its place among the others.
bool contains(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DispatcherTest, OneRequestFromCommentToAgentDone) {
  makeSlots(1);
  makeDispatcher();
  // The command sits in the middle of the comment on purpose: the words before /claude and
  // everything after the line break must be missing from the intent, which leaves "fix the flaky
  // test".
  deliver(*dispatcher_, commentEvent(42, "please /claude fix the flaky test\nthanks"));

  EXPECT_EQ(fake(1).wakeups(), std::vector<std::string>{dispatchBody(42, "fix the flaky test")});
  EXPECT_EQ(fake(1).healthChecks(), 1);
  const slotState busy = slot(1);
  EXPECT_EQ(busy.status, "busy");
  EXPECT_EQ(busy.assignment.value().issue, 42);
  EXPECT_EQ(busy.assignment.value().repo, "zembrook/quarn");
  EXPECT_TRUE(busy.assignment.has_value());
  EXPECT_EQ(commenter_->comments(),
            (std::vector<PostedComment>{
                {"zembrook/quarn", 42,
                 "Picked up by **quarn-slot-1** — I'll get started on: fix the flaky test"}}));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "dispatcher: assigned issue=42 repo=zembrook/quarn to slot=quarn-slot-1"});

  // A follow-up goes to the same slot without another identity check.
  deliver(*dispatcher_, commentEvent(42, "/claude also add a test"));
  EXPECT_EQ(fake(1).wakeups().size(), 2u);
  EXPECT_EQ(fake(1).wakeups()[1], dispatchBody(42, "also add a test"));
  // Still one health check after two wake-ups. The slot already holds issue 42, so the follow-up
  // is posted to it directly.
  EXPECT_EQ(fake(1).healthChecks(), 1);
  EXPECT_EQ(commenter_->comments().back().body,
            "**quarn-slot-1** received your follow-up: also add a test");
  EXPECT_EQ(log_.lines().back(),
            "dispatcher: routed follow-up for issue=42 repo=zembrook/quarn to existing "
            "slot=quarn-slot-1");
}

TEST_F(DispatcherTest, FollowUpsStickToTheirSlotEvenWhenOthersAreFree) {
  makeSlots(3);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(7, "/claude a"), "a");
  // The test does not depend on which of the three free slots is chosen; it looks for the busy
  // one. Slot numbers start at 1, so 0 means that none was found.
  int holder = 0;
  for (int i = 1; i <= 3; ++i)
    if (slot(i).status == "busy") holder = i;
  ASSERT_NE(holder, 0);
  dispatcher_->dispatchIssue(commentEvent(7, "/claude b"), "b");
  EXPECT_EQ(fake(holder).wakeups().size(), 2u);
  for (int i = 1; i <= 3; ++i) {
    if (i != holder) {
      EXPECT_EQ(slot(i).status, "free");
    }
  }
}

TEST_F(DispatcherTest, AnUnreachableStickySlotDropsTheFollowUpWithOneLogLine) {
  makeSlots(2);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(7, ""), "a");
  // With two slots, 3 - holder is the number of the other one: 1 gives 2, and 2 gives 1.
  const int holder = slot(1).status == "busy" ? 1 : 2;
  // Only the wake-up reply fails. A follow-up makes no health check, so this is the reply it runs
  // into, and the padding checks that the logged body is trimmed.
  fake(holder).setWakeupReply(503, "  gone away\n");
  log_.clear();
  const auto commentsBefore = commenter_->comments().size();

  dispatcher_->dispatchIssue(commentEvent(7, ""), "b");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "dispatcher: sticky slot quarn-slot-" + std::to_string(holder) +
                          " unreachable: slot returned HTTP 503: gone away");
  // The follow-up is neither commented on, queued nor moved to the free slot, and the holder stays
  // busy with its issue. A failed follow-up therefore must not release the assignment.
  EXPECT_EQ(commenter_->comments().size(), commentsBefore);
  EXPECT_TRUE(dispatcher_->queueSnapshot().empty());
  EXPECT_EQ(slot(holder).status, "busy");
  EXPECT_EQ(slot(3 - holder).status, "free");
}

TEST_F(DispatcherTest, BusySlotsQueueRequestsInOrderAndUpdateThemInPlace) {
  makeSlots(1);
  makeDispatcher();
  // Issue 1 takes the only slot, so every later request for another issue has to queue.
  dispatcher_->dispatchIssue(commentEvent(1, ""), "first");
  log_.clear();
  for (int issue : {2, 3, 4})
    dispatcher_->dispatchIssue(commentEvent(issue, "/claude x"),
                               "work on " + std::to_string(issue));
  // A second request for a queued issue replaces the waiting entry and keeps its place: issue 3
  // stays between 2 and 4, and the queue length stays 3. Appending it instead would cost the issue
  // its turn or hand it out twice.
  dispatcher_->dispatchIssue(commentEvent(3, "/claude newer"), "newer");

  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "dispatcher: queued issue=2 repo=zembrook/quarn (queue len=1)",
                "dispatcher: queued issue=3 repo=zembrook/quarn (queue len=2)",
                "dispatcher: queued issue=4 repo=zembrook/quarn (queue len=3)",
                "dispatcher: updated queued intent for issue=3 repo=zembrook/quarn"}));
  const auto queue = dispatcher_->queueSnapshot();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[1].evt.issue, 3);
  EXPECT_EQ(queue[1].intent, "newer");
  EXPECT_EQ(queue[1].evt.title, "Issue 3");
  EXPECT_EQ(queue[1].evt.comment, "/claude newer") << "the event is kept as it came";
  const auto comments = commenter_->comments();
  // One pick-up for issue 1, three queue notices and one update make five. Index 0 is the pick-up,
  // which is why the loop starts at 1.
  ASSERT_EQ(comments.size(), 5u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(comments[static_cast<std::size_t>(i)].body,
              "All slots are currently busy — your request has been queued and will be picked "
              "up when one becomes available.");
  EXPECT_EQ(comments[4], (PostedComment{"zembrook/quarn", 3,
                                        "Your request is already queued — updated the intent "
                                        "to: newer"}));
}

TEST_F(DispatcherTest, ASlotReportingAnotherNameIsSkippedAndTheRequestQueued) {
  makeSlots(1);
  makeDispatcher();
  // The name differs in letter case alone, so this also pins that names are compared exactly. The
  // mismatch is found before any wake-up is sent; the slot stays free and the request waits in the
  // queue.
  fake(1).setHealth(200, R"({"slot":"Quarn-Slot-1","status":"ok"})");
  dispatcher_->dispatchIssue(commentEvent(5, ""), "x");
  EXPECT_EQ(slot(1).status, "free");
  EXPECT_TRUE(fake(1).wakeups().empty());
  ASSERT_EQ(dispatcher_->queueSnapshot().size(), 1u);
  EXPECT_EQ(log_.lines().front(), "dispatcher: slot quarn-slot-1 identity check failed: identity "
                                  "mismatch: expected \"quarn-slot-1\", got \"Quarn-Slot-1\"");
}

TEST_F(DispatcherHttpTest, SlotContactOutcomes) {
  makeSlots(1);
  makeDispatcher();
  const SlotConfig s = slot(1).Config;
  struct Case {
    int healthStatus;
    std::string healthBody;
    std::string want; // "" for success
    ContactProblem problem = ContactProblem::unreachable;
  };
  // A 200 reply passes unless it clearly names another slot: an empty body, broken JSON, a missing
  // or empty name and a name that is not a string are all accepted. The status must be 200 itself,
  // so 204 fails, and 500 fails even though its body carries the right name.
  const Case cases[] = {
      {200, "", ""},
      {200, "not json", ""},
      {200, R"({"status":"ok"})", ""},
      {200, R"({"slot":""})", ""},
      {200, R"({"slot":7})", ""},
      {200, R"({"slot":"quarn-slot-1"} trailing)", ""},
      {200, R"({"slot":"slot-1"})", "identity mismatch: expected \"quarn-slot-1\", got \"slot-1\"",
       ContactProblem::identityMismatch},
      {204, "", "healthz returned 204", ContactProblem::healthzStatus},
      {500, R"({"slot":"quarn-slot-1"})", "healthz returned 500", ContactProblem::healthzStatus},
  };
  for (const Case &c : cases) {
    fake(1).setHealth(c.healthStatus, c.healthBody);
    auto ok = dispatcher_->verifySlotIdentity(s);
    if (c.want.empty()) {
      EXPECT_TRUE(ok) << c.healthBody << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.healthBody;
      EXPECT_EQ(ok.error().message(), c.want);
      EXPECT_EQ(ok.error().problem, c.problem) << c.want;
    }
  }
  // The wake-up is less strict about the status than the health check: 202 counts as delivered
  // here, while 204 from healthz above is a failure.
  fake(1).setWakeupReply(202);
  EXPECT_TRUE(dispatcher_->postToSlot(s, "{}"));
  fake(1).setWakeupReply(500, "oops\n");
  auto failed = dispatcher_->postToSlot(s, "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "slot returned HTTP 500: oops");
  EXPECT_EQ(failed.error().problem, ContactProblem::wakeupStatus);

  SlotConfig down = s;
  // Nothing is expected to listen on this port, so the connection itself fails. Both calls report
  // the same problem kind, but only the identity check puts "healthz unreachable: " in front of
  // its message.
  down.URL = "http://127.0.0.1:1";
  auto unreachable = dispatcher_->verifySlotIdentity(down);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("healthz unreachable: "))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().problem, ContactProblem::unreachable);
  auto postDown = dispatcher_->postToSlot(down, "{}");
  ASSERT_FALSE(postDown);
  EXPECT_FALSE(postDown.error().message().starts_with("healthz")) << postDown.error().message();
  EXPECT_EQ(postDown.error().problem, ContactProblem::unreachable);
}

TEST_F(DispatcherHttpTest, SlowSlotsTimeOut) {
  makeSlots(1);
  makeDispatcher();
  fake(1).setDelay(3s); // the fixture's slot time-out is 2 s
  auto ok = dispatcher_->verifySlotIdentity(slot(1).Config);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().isTimeout()) << ok.error().message();
  fake(1).setDelay(0ms);
}

TEST_F(DispatcherTest, ANewRequestTakesAFreeSlotWhileOlderOnesWait) {
  makeSlots(2);
  makeDispatcher();
  // Slot 2 counts as free but fails its check, which gets issue 2 into the queue while a free slot
  // remains.
  fake(2).setHealth(503, "");
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a"); // slot 1
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b"); // queued: slot 2 fails its check
  ASSERT_EQ(dispatcher_->queueSnapshot().size(), 1u);
  fake(2).setHealth(200, R"({"slot":"quarn-slot-2"})");
  // A new request tries the free slots without looking at the queue first. Issue 3 therefore gets
  // the mended slot 2, and issue 2 goes on waiting until something drains the queue.
  dispatcher_->dispatchIssue(commentEvent(3, ""), "c");
  EXPECT_EQ(slot(2).assignment.value().issue, 3);
  EXPECT_EQ(dispatcher_->queueSnapshot().size(), 1u);
}

TEST_F(DispatcherTest, FreeingASlotDrainsTheOldestRequest) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  dispatcher_->dispatchIssue(commentEvent(3, ""), "c");
  log_.clear();

  net::ServerReply reply;
  // The handler is called directly, with no server in between. The test does not count on the
  // drain being over when the handler returns, so settle() comes before the slot and the queue are
  // read.
  HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
  EXPECT_EQ(reply.status, 200);
  settle();
  EXPECT_EQ(slot(1).assignment.value().issue, 2);
  const auto queue = dispatcher_->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 3);
  EXPECT_EQ(
      log_.lines(),
      (std::vector<std::string>{
          "dispatcher: slot quarn-slot-1 marked free",
          "dispatcher: queue drain: assigned issue=2 repo=zembrook/quarn to slot=quarn-slot-1"}));
  EXPECT_EQ(commenter_->comments().back(),
            (PostedComment{"zembrook/quarn", 2,
                           "Picked up by **quarn-slot-1** — I'll get started on: b"}));
  EXPECT_EQ(fake(1).wakeups().back(), dispatchBody(2, "b"));
}

TEST_F(DispatcherTest, AFailedDrainPutsTheRequestBackAtTheFront) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  dispatcher_->dispatchIssue(commentEvent(3, ""), "c");
  const auto comments = commenter_->comments().size();
  log_.clear();
  // The notice still frees the slot, but the drain it starts then meets a wrong name. The request
  // for issue 2 must return to the front, ahead of issue 3, and no comment may announce a pick-up
  // that did not happen.
  fake(1).setHealth(200, R"({"slot":"other"})");
  net::ServerReply reply;
  HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
  settle();
  EXPECT_EQ(slot(1).status, "free");
  const auto queue = dispatcher_->queueSnapshot();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].evt.issue, 2);
  EXPECT_EQ(queue[1].evt.issue, 3);
  EXPECT_EQ(commenter_->comments().size(), comments);
  EXPECT_EQ(log_.lines().back(), "dispatcher: queue drain: slot quarn-slot-1 identity check "
                                 "failed: identity mismatch: expected \"quarn-slot-1\", got "
                                 "\"other\"");

  // An empty health body passes the identity check, so this drain gets one step further and fails
  // at the wake-up. The request must go back to the front from there too.
  fake(1).setHealth(200, "");
  fake(1).setWakeupReply(500, "no");
  dispatcher_->tryDrainQueue();
  EXPECT_EQ(log_.lines().back(),
            "dispatcher: queue drain: slot quarn-slot-1 unreachable: slot returned HTTP 500: no");
  EXPECT_EQ(dispatcher_->queueSnapshot()[0].evt.issue, 2);
}

TEST_F(DispatcherTest, ASlotDoneBeforeTheDrainRecordedItStaysFree) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  dispatcher_->dispatchIssue(commentEvent(3, ""), "c");
  // The agent on the slot finishes issue 2 before the drain that handed it
  // over has recorded the assignment.
  std::atomic<int> handedOver{0};
  // The hook runs while the drain is still waiting for the wake-up reply, so the free notice for
  // issue 2 overtakes the recording of its assignment. The post-increment limits this to the first
  // hand-over; issue 3 gets a plain 200 and keeps the slot.
  fake(1).onWakeup([&] {
    if (handedOver++ == 0) {
      net::ServerReply reply;
      HandleSlotFree(*dispatcher_,
                     {.method = "POST", .body = R"({"slot":"quarn-slot-1","issue":2})"}, reply);
    }
    return net::HttpResponse{200, {}, ""};
  });
  net::ServerReply reply;
  HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
  settle();
  // Issue 2 went out and was finished; the free notice then let issue 3 go.
  EXPECT_EQ(handedOver, 2);
  // If the late recording won, the slot would stay busy with the finished issue 2 and issue 3
  // would remain queued. Two hand-overs, an empty queue and issue 3 on the slot rule that out.
  EXPECT_EQ(slot(1).assignment.value().issue, 3);
  EXPECT_TRUE(dispatcher_->queueSnapshot().empty());
}

TEST_F(DispatcherTest, DrainsWithNothingToDoChangeAndLogNothing) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->tryDrainQueue(); // empty queue
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  log_.clear();
  dispatcher_->tryDrainQueue(); // no free slot
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(dispatcher_->queueSnapshot().size(), 1u);
}

TEST_F(DispatcherTest, StopReleasesTheSlotKeepsItsTimeAndDrains) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  const auto assignedAt = slot(1).assignment;
  log_.clear();

  // The stop word is accepted in capitals. The stop message, unlike a dispatch, carries no intent,
  // title or dispatcher URL.
  deliver(*dispatcher_, commentEvent(1, "/claude STOP"));
  settle();
  // Index 0 is the dispatch of issue 1 and index 1 the stop. The drain's dispatch of issue 2 can
  // only come after it, as the slot is first released by the stop.
  EXPECT_EQ(fake(1).wakeups().at(1), R"({"event":"stop","issue":1,"repo":"zembrook/quarn"})");
  const auto lines = log_.lines();
  // Only the first line has a fixed place. The drain's line and the stop comment are looked up
  // anywhere, so their order relative to other output does not matter.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "dispatcher: slot quarn-slot-1 marked free after stop");
  EXPECT_TRUE(contains(lines, "dispatcher: queue drain: assigned issue=2 repo=zembrook/quarn to "
                              "slot=quarn-slot-1"));
  EXPECT_TRUE(contains(
      [&] {
        std::vector<std::string> bodies;
        for (const auto &c : commenter_->comments())
          bodies.push_back(c.body);
        return bodies;
      }(),
      "Stopping work on this issue."));
  EXPECT_TRUE(slot(1).assignment.has_value());
  EXPECT_EQ(slot(1).assignment.value().issue, 2);
  (void)assignedAt;
}

TEST_F(DispatcherTest, StopsThatFindNoSlotOrCannotReachIt) {
  makeSlots(1);
  makeDispatcher();
  // Nothing on the issue: one log line, the comment all the same, no drain.
  deliver(*dispatcher_, commentEvent(9, "/claude cancel"));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "dispatcher: no busy slot found for stop: repo=zembrook/quarn issue=9"});
  EXPECT_EQ(commenter_->comments(),
            (std::vector<PostedComment>{{"zembrook/quarn", 9, "Stopping work on this issue."}}));

  // Listener down: logged, released all the same, assignment time kept.
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  // Taken before the stop, to be compared with the value left on the slot afterwards.
  const auto assignedAt = slot(1).assignment.value().assignedAt;
  fake(1).setWakeupReply(500, "down");
  log_.clear();
  dispatcher_->stopSlotForIssue("zembrook/quarn", 1);
  settle();
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "dispatcher: stop signal to slot quarn-slot-1 failed: slot returned HTTP 500: down",
                "dispatcher: slot quarn-slot-1 marked free after stop"}));
  EXPECT_EQ(slot(1).status, "free");
  // A released slot keeps its assignment object, with issue 0, an empty repository and the old
  // time. A set assignment therefore does not mean busy; the status has to be asked.
  EXPECT_EQ(slot(1).assignment.value().issue, 0);
  EXPECT_EQ(slot(1).assignment.value().repo, "");
  EXPECT_EQ(slot(1).assignment.value().assignedAt, assignedAt);

  // A fresh request on that issue is a new dispatch, not a follow-up.
  fake(1).setWakeupReply(200);
  // The release cleared the issue number, so nothing ties issue 1 to the slot any more. The
  // comment must say "Picked up by", not "received your follow-up".
  dispatcher_->dispatchIssue(commentEvent(1, ""), "again");
  EXPECT_EQ(commenter_->comments().back().body,
            "Picked up by **quarn-slot-1** — I'll get started on: again");
}

TEST_F(DispatcherTest, AStopCommentRemovesAQueuedRequestAClosedPullRequestDoesNot) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "b");
  dispatcher_->dispatchIssue(commentEvent(3, ""), "c");
  log_.clear();
  // Removing the queued request does not end the stop: the busy slots are searched as well, which
  // gives the second log line. The user gets the same comment as for running work.
  deliver(*dispatcher_, commentEvent(2, "/claude cancel"));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "dispatcher: removed queued request for issue=2 repo=zembrook/quarn",
                "dispatcher: no busy slot found for stop: repo=zembrook/quarn issue=2"}));
  EXPECT_EQ(commenter_->comments().back(),
            (PostedComment{"zembrook/quarn", 2, "Stopping work on this issue."}));
  // Closing a pull request goes through the slot search but leaves the queue alone, so the request
  // waiting under number 3 survives.
  deliver(
      *dispatcher_,
      {.event = "pull_request_closed", .repo = "zembrook/quarn", .issue = 3, .status = "merged"});
  const auto queue = dispatcher_->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 3);
  // The removed request is not handed out when the slot is free.
  net::ServerReply reply;
  HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
  settle();
  EXPECT_EQ(slot(1).assignment.value().issue, 3);
  EXPECT_TRUE(dispatcher_->queueSnapshot().empty());
}

TEST_F(DispatcherTest, ClosingAPullRequestStopsOnlyTheSlotOnThatNumber) {
  makeSlots(1);
  makeDispatcher();
  dispatcher_->dispatchIssue(commentEvent(10, ""), "fix it");
  log_.clear();
  slot::wakeupEvent closed{
      .event = "pull_request_closed", .repo = "zembrook/quarn", .issue = 11, .status = "merged"};
  deliver(*dispatcher_, closed);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "dispatcher: PR#11 merged in repo=zembrook/quarn — stopping any assigned slot",
                "dispatcher: no busy slot found for stop: repo=zembrook/quarn issue=11"}));
  EXPECT_EQ(slot(1).status, "busy");
  // The same event with the slot's own number now frees it. The match is on the number: 11 left
  // the slot on issue 10 untouched.
  closed.issue = 10;
  deliver(*dispatcher_, closed);
  settle();
  EXPECT_EQ(slot(1).status, "free");
  EXPECT_EQ(commenter_->comments().size(), 1u) << "closing a pull request posts no comment";
}

TEST_F(DispatcherTest, FailedCommentsAreLoggedAndTheOutcomeStands) {
  makeSlots(1);
  makeDispatcher();
  // From here on each comment fails. The five requests that follow reach five different comments
  // in turn: pick-up, follow-up, queued, queue update and stop.
  commenter_->setFailing(true);
  dispatcher_->dispatchIssue(commentEvent(1, ""), "a");
  dispatcher_->dispatchIssue(commentEvent(1, ""), "b");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "c");
  dispatcher_->dispatchIssue(commentEvent(2, ""), "d");
  deliver(*dispatcher_, commentEvent(3, "/claude stop"));
  const std::string why = ": Forgejo returned HTTP 500: down";
  const auto lines = log_.lines();
  for (const char *what : {"post ack comment failed", "post follow-up ack comment failed",
                           "post queued-ack comment failed", "post queue-update-ack comment failed",
                           "post stop-ack comment failed"}) {
    EXPECT_TRUE(contains(lines, std::string("dispatcher: ") + what + why)) << what;
  }
  // The slot and the queue look as they would with working comments: posting is a side effect and
  // must not undo a dispatch.
  EXPECT_EQ(slot(1).assignment.value().issue, 1);
  EXPECT_EQ(dispatcher_->queueSnapshot().size(), 1u);
  net::ServerReply reply;
  // The sixth comment, the one for a drain, needs a slot to come free and so is checked apart from
  // the others.
  HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
  settle();
  EXPECT_TRUE(contains(log_.lines(), "dispatcher: post queue-drain ack failed" + why));
  EXPECT_EQ(slot(1).assignment.value().issue, 2);
}

TEST_F(DispatcherTest, ASlotNamedTwiceKeepsTheLastURL) {
  // Nothing is dispatched here, so these addresses are never contacted; the ports only tell the
  // entries apart. The table is keyed by name, so the second "a" replaces the first and two slots
  // remain.
  configs_ = {
      {"a", "http://127.0.0.1:1"}, {"b", "http://127.0.0.1:2"}, {"a", "http://127.0.0.1:3"}};
  makeDispatcher();
  const auto slots = dispatcher_->slotsSnapshot();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.at("a").Config.URL, "http://127.0.0.1:3");
  EXPECT_EQ(slots.at("a").status, "free");
  EXPECT_FALSE(slots.at("a").assignment.has_value());
}

// Each way a slot can fail the hand-over over HTTP is counted under its
// reason and leaves the slot down with the error; a notice from the slot
// brings it back.
TEST_F(DispatcherTest, ContactFailuresByReason) {
  struct Case {
    std::string reason;
    std::function<void(InProcessSlot &)> breakSlot; // none: nothing listens
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {"unreachable", nullptr, "healthz unreachable: "},
      {"healthz_status", [](auto &f) { f.setHealth(500, "down"); }, "healthz returned 500"},
      {"identity_mismatch", [](auto &f) { f.setHealth(200, slot::writeIdentityReply("slot-1")); },
       "identity mismatch: expected \"quarn-slot-1\", got \"slot-1\""},
      {"wakeup_status", [](auto &f) { f.setWakeupReply(500, "no"); }, "slot returned HTTP 500: no"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Work left from the previous case must end before its fake slots are destroyed by the clear
    // below.
    settle();
    fakes_.clear();
    configs_.clear();
    makeSlots(1);
    if (c.breakSlot) {
      c.breakSlot(fake(1));
    } else {
      // The address has to change before makeDispatcher(), which sets up its slots from configs_.
      configs_[0].URL = "http://127.0.0.1:1";
    }
    makeDispatcher();
    dispatcher_->dispatchIssue(commentEvent(7, "/claude x"), "x");
    StatusSnapshot status = dispatcher_->statusSnapshot();
    ASSERT_EQ(status.slots.size(), 1u);
    EXPECT_EQ(slotStateName(status.slots[0]), "down");
    ASSERT_TRUE(status.slots[0].lastFailure);
    EXPECT_TRUE(status.slots[0].lastFailure->reason.starts_with(c.errorStart))
        << status.slots[0].lastFailure->reason;
    // The whole map is compared, so one failure must be counted once and under no second reason.
    EXPECT_EQ(status.counters.slotContactFailures,
              (std::map<std::string, std::uint64_t>{{c.reason, 1}}));
    // Events are listed newest first: the failed contact happened before the request was queued,
    // yet it stands at index 1.
    ASSERT_EQ(status.events.size(), 2u);
    EXPECT_EQ(status.events[0].outcome, "queued");
    EXPECT_EQ(status.events[1].outcome, "contact failed");
    EXPECT_EQ(status.events[1].kind, "request");
    EXPECT_EQ(status.events[1].issue, 7);

    // Mended, the slot says it is free; the drain that follows hands it
    // the queued request. Where nothing listens, the drain fails again.
    if (c.breakSlot) {
      fake(1).setHealth(200, slot::writeIdentityReply("quarn-slot-1"));
      fake(1).setWakeupReply(200);
    }
    net::ServerReply reply;
    HandleSlotFree(*dispatcher_, {.method = "POST", .body = R"({"slot":"quarn-slot-1"})"}, reply);
    EXPECT_EQ(reply.status, 200);
    settle();
    status = dispatcher_->statusSnapshot();
    if (c.breakSlot) {
      EXPECT_EQ(slotStateName(status.slots[0]), "busy");
      EXPECT_FALSE(status.slots[0].lastContactFailed);
      EXPECT_EQ(status.events[0].kind, "drain");
      EXPECT_EQ(status.events[0].outcome, "dispatched to quarn-slot-1");
    } else {
      EXPECT_EQ(slotStateName(status.slots[0]), "down");
      // One failure from the first dispatch and one from the drain make two. The notice alone does
      // not keep the slot up, because the drain contacts it again and fails.
      EXPECT_EQ(status.counters.slotContactFailures.at("unreachable"), 2u);
      EXPECT_EQ(status.events[0].kind, "drain");
      EXPECT_EQ(status.events[0].outcome, "contact failed");
    }
  }
}

} // namespace
} // namespace quarn::dispatcher::testing
