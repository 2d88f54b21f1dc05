/*
 * Checks the status report from snapshot to JSON and back, along with the helpers it rests on:
 * cutting intents, naming slot states, working out gauges, parsing times and keeping the event
 * log. Several tests start from one snapshot with a busy, a down and a free slot and a single
 * queued request, so a change to it shifts the expected JSON, the values read back and the gauges
 * together. Times are fixed strings rather than readings of the clock, which keeps ages and uptime
 * exact.
 */
#include "status/status_report.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the running test but still yields the clock's epoch, because
// EXPECT_TRUE does not stop the test and the caller needs some time to go on with.
WallClock::time_point at(std::string_view text) {
  auto t = parseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(WallClock::time_point{});
}

StatusSnapshot sample() {
  StatusSnapshot s;
  s.version = "1.2.3";
  // The fraction must not reach the report: started_at is expected as 18:00:00Z and the uptime as
  // 3605, the whole-second distance to 19:00:05, although the raw difference is 3604.3 s.
  s.startedAt = at("2026-12-16T18:00:00.700Z");
  s.now = at("2026-12-16T19:00:05Z");
  s.slots.push_back({.name = "slot-1",
                     .url = "http://127.0.0.1:19999",
                     .assignment = SlotAssignment{.issue = 12,
                                                  .repo = "o/r",
                                                  .title = "<img src=x onerror=alert(1)>",
                                                  .user = "ada",
                                                  .intent = "fix it",
                                                  .assignedAt = at("2026-12-16T18:55:00Z")}});
  s.slots.push_back(
      {.name = "slot-2",
       .url = "http://127.0.0.1:20000",
       .lastFailure = ContactFailure{at("2026-12-16T18:59:00Z"), "healthz unreachable"},
       .lastContactFailed = true});
  s.slots.push_back({.name = "slot-3", .url = "http://127.0.0.1:20001"});
  s.queue.push_back({.evt = {.repo = "o/r", .issue = 7, .user = "bob"},
                     .intent = "add a test",
                     .queuedAt = at("2026-12-16T18:58:00Z")});
  s.counters.claudeRequests = 4;
  s.counters.dispatches = {{"drain", 0}, {"follow_up", 1}, {"new", 2}};
  s.counters.relayEvents = {{"issue_comment", 9}};
  s.events.push_back({.time = at("2026-12-16T18:58:00Z"),
                      .kind = "request",
                      .issue = 7,
                      .repo = "o/r",
                      .user = "bob",
                      .outcome = kOutcomeQueued});
  return s;
}

TEST(StatusReport, WritesTheWholeObjectInByteOrder) {
  EXPECT_EQ(
      writeStatusReply(sample()),
      R"({"counters":{"claude_requests":4,"comment_failures":0,"dispatches":{"drain":0,"follow_up":1,"new":2},)"
      R"("queued":0,"refused":0,"relay_events":{"issue_comment":9},"slot_contact_failures":{},"stops":0},)"
      R"("events":[{"issue":7,"kind":"request","outcome":"queued","repo":"o/r","time":"2026-12-16T18:58:00Z","user":"bob"}],)"
      R"("queue":[{"intent":"add a test","issue":7,"position":1,"queued_at":"2026-12-16T18:58:00Z","repo":"o/r","user":"bob"}],)"
      R"("slots":[{"assigned_at":"2026-12-16T18:55:00Z","intent":"fix it","issue":12,"last_failure":null,)"
      R"("name":"slot-1","repo":"o/r","state":"busy","title":"\u003cimg src=x onerror=alert(1)\u003e",)"
      R"("url":"http://127.0.0.1:19999","user":"ada"},)"
      R"({"assigned_at":null,"intent":null,"issue":null,"last_failure":{"reason":"healthz unreachable","time":"2026-12-16T18:59:00Z"},)"
      R"("name":"slot-2","repo":null,"state":"down","title":null,"url":"http://127.0.0.1:20000","user":null},)"
      R"({"assigned_at":null,"intent":null,"issue":null,"last_failure":null,"name":"slot-3","repo":null,)"
      R"("state":"free","title":null,"url":"http://127.0.0.1:20001","user":null}],)"
      R"("started_at":"2026-12-16T18:00:00Z","uptime_seconds":3605,"version":"1.2.3"})");
}

TEST(StatusReport, ReadsBackWhatItWrites) {
  const auto read = readStatusReply(writeStatusReply(sample()));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->version, "1.2.3");
  // The reply has no field for the current time, so it is rebuilt from two others: 18:00:00 plus
  // 3605 s gives 19:00:05.
  EXPECT_EQ(read->now, at("2026-12-16T19:00:05Z"));
  ASSERT_EQ(read->slots.size(), 3u);
  EXPECT_EQ(slotStateName(read->slots[0]), "busy");
  EXPECT_EQ(read->slots[0].assignment->title, "<img src=x onerror=alert(1)>");
  EXPECT_EQ(read->slots[0].assignment->assignedAt, at("2026-12-16T18:55:00Z"));
  EXPECT_EQ(slotStateName(read->slots[1]), "down");
  EXPECT_EQ(read->slots[1].lastFailure->reason, "healthz unreachable");
  EXPECT_EQ(slotStateName(read->slots[2]), "free");
  ASSERT_EQ(read->queue.size(), 1u);
  EXPECT_EQ(read->queue[0].evt.user, "bob");
}

// The reply made a piece at a time is the same text, whatever the size of
// the pieces, and a piece holds one entry or more only as far as it must.
TEST(StatusReport, PiecesMakeTheWholeReply) {
  StatusSnapshot s = sample();
  s.forgejoUrl = "https://git.team.test";
  for (int i = 0; i < 40; ++i)
    s.queue.push_back({.evt = {.repo = "o/r", .issue = 100 + i, .user = "u"}, .intent = "do <it>"});
  const std::string whole = writeStatusReply(s) + "\n";
  EXPECT_NE(whole.find(R"("events":[)"), std::string::npos);
  // forgejo_url sorts between events and queue, and shows up here because it was set: the text
  // expected from the plain sample has no such key.
  EXPECT_NE(whole.find(R"(}],"forgejo_url":"https://git.team.test","queue":[{"intent")"),
            std::string::npos)
      << whole;
  for (const std::size_t pieceBytes : {std::size_t{1}, std::size_t{300}, std::size_t{1} << 20}) {
    auto next = statusReplyPieces(s, pieceBytes);
    std::string got;
    std::size_t pieces = 0, largest = 0;
    // An empty string marks the end, so no earlier piece may be empty, or the loop would stop
    // early and the joined text would fall short.
    for (std::string piece = next(); !piece.empty(); piece = next(), ++pieces) {
      largest = std::max(largest, piece.size());
      got += piece;
    }
    EXPECT_EQ(got, whole) << pieceBytes;
    EXPECT_EQ(next(), "");
    // The queue holds 41 entries, 40 added to the sample's one, which makes 42 pieces. The closing
    // text, slots included, therefore has to share the last entry's piece.
    if (pieceBytes == 1) {
      EXPECT_EQ(pieces, s.queue.size() + 1) << "the head, then an entry a piece";
    }
    if (pieceBytes == 300) {
      EXPECT_LT(largest, whole.size() / 4);
    }
  }
  // No queue at all: one piece.
  s.queue.clear();
  auto next = statusReplyPieces(s);
  EXPECT_EQ(next(), writeStatusReply(s) + "\n");
  EXPECT_EQ(next(), "");
}

TEST(StatusReport, IntentsAreCutAtAKibibyteOnACharacterBoundary) {
  EXPECT_EQ(cutIntent("short"), "short");
  // The limit counts raw bytes: 1024 of these are kept whole, though each grows to six bytes once
  // escaped in the reply.
  const std::string exact(kStatusIntentBytes, '<');
  EXPECT_EQ(cutIntent(exact), exact);
  // The ellipsis comes on top of the 1024 bytes kept, so a cut intent ends up longer than the
  // limit.
  EXPECT_EQ(cutIntent(exact + "x"), exact + "…");
  // 1023 bytes and then a 2-byte character: the character goes whole.
  const std::string before(kStatusIntentBytes - 1, 'a');
  EXPECT_EQ(cutIntent(before + "é" + "more"), before + "…");
}

TEST(StatusReport, RefusesBodiesThatAreNotAStatus) {
  for (const char *body : {"", "[]", "{}", R"({"started_at":"yesterday"})",
                           R"({"started_at":"2026-12-16T18:00:00Z","slots":[1]})"}) {
    EXPECT_FALSE(readStatusReply(body)) << body;
  }
}

TEST(StatusReport, SlotStateFollowsAssignmentThenLastContact) {
  SlotStatus slot{.name = "s", .url = "u"};
  EXPECT_EQ(slotStateName(slot), "free");
  slot.lastFailure = ContactFailure{{}, "x"};
  EXPECT_EQ(slotStateName(slot), "free"); // a failure long since answered
  slot.lastContactFailed = true;
  EXPECT_EQ(slotStateName(slot), "down");
  // The failed contact is still set here, so this shows that an assignment outranks it.
  slot.assignment = SlotAssignment{};
  EXPECT_EQ(slotStateName(slot), "busy");
}

TEST(StatusReport, GaugesCountStatesAndAgeTheOldestRequest) {
  const StatusSnapshot s = sample();
  const MetricsGauges g = gaugesOf(s.slots, s.queue, s.now);
  EXPECT_EQ(g.slotsBusy, 1u);
  EXPECT_EQ(g.slotsDown, 1u);
  EXPECT_EQ(g.slotsFree, 1u);
  EXPECT_EQ(g.queueLength, 1u);
  // The sample's request was queued at 18:58:00 and now is 19:00:05, which is 125 s.
  EXPECT_DOUBLE_EQ(g.oldestQueuedSeconds, 125.0);
  EXPECT_EQ(gaugesOf({}, {}, s.now).oldestQueuedSeconds, 0.0);
}

TEST(StatusReport, Rfc3339Times) {
  struct Case {
    const char *text;
    const char *utc; // nullptr: refused
  };
  // Fractions are dropped, not rounded, so 35.999999999 stays at 35. Offsets are taken off to
  // reach UTC: 00:10 at -00:30 becomes 00:40. A lower-case z passes, while an impossible date, a
  // space for the T, a missing zone, a dot without digits and trailing text are refused.
  for (const Case &c : std::initializer_list<Case>{
           {"2026-12-16T19:22:35Z", "2026-12-16T19:22:35Z"},
           {"2026-12-16T19:22:35.999999999Z", "2026-12-16T19:22:35Z"},
           {"2026-12-16T20:22:35+01:00", "2026-12-16T19:22:35Z"},
           {"2026-12-16T00:10:00-00:30", "2026-12-16T00:40:00Z"},
           {"1999-12-31T23:59:59z", "1999-12-31T23:59:59Z"},
           {"2026-02-30T00:00:00Z", nullptr},
           {"2026-12-16 19:22:35Z", nullptr},
           {"2026-12-16T19:22:35", nullptr},
           {"2026-12-16T19:22:35.Z", nullptr},
           {"2026-12-16T19:22:35Zjunk", nullptr},
           {"", nullptr},
       }) {
    const auto t = parseRfc3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(formatUtcTime(*t), c.utc) << c.text;
    }
  }
}

TEST(EventLog, KeepsTheLatest200NewestFirst) {
  EventLog log;
  // The 250 adds overrun the capacity of 200, so issues 1 to 50 fall out and 51 is the oldest
  // left, at the back.
  for (int i = 1; i <= 250; ++i)
    log.add({.issue = i, .outcome = dispatchedTo("slot-1")});
  const auto events = log.newestFirst();
  ASSERT_EQ(events.size(), EventLog::kCapacity);
  EXPECT_EQ(events.front().issue, 250);
  EXPECT_EQ(events.back().issue, 51);
  EXPECT_EQ(events.front().outcome, "dispatched to slot-1");
}

} // namespace
} // namespace quarn::dispatcher
