/*
 * Pins the exact bytes and the accepted input of the JSON messages that slot code exchanges. The
 * writers are compared with whole literal bodies, which fixes member order, escaping and which
 * empty members are left out. The readers get good, mistyped and malformed bodies, and where one
 * half of a pair comes from the test support header, a body goes through both halves to show that
 * they agree. The readers differ in strictness, so a case that is refused in one test may be
 * accepted in another.
 */
#include "slot/messages.hpp"

#include <gtest/gtest.h>

#include "support/slot_messages.hpp"

namespace quarn::slot {
namespace {

using testing::readBroadcastRequest;
using testing::readDispatchMessage;
using testing::readStopMessage;
using testing::writeWakeupEvent;

// event and repo are written even when empty. The other members disappear when they hold an empty
// string or, for issue, zero, so a default event still gives two members.
TEST(WakeupEvent, WritesFieldsInRecordOrderLeavingOutEmptyOnes) {
  wakeupEvent full{"issue_comment", "zembrook/quarn", 42, "T", "u", "/claude fix", "main", "done"};
  EXPECT_EQ(writeWakeupEvent(full),
            R"({"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"T","user":"u",)"
            R"("comment":"/claude fix","branch":"main","status":"done"})");
  EXPECT_EQ(writeWakeupEvent(wakeupEvent{}), R"({"event":"","repo":""})");
  // Four fields are left at their defaults here (issue, title, user and comment), and those four
  // are missing from the expected body.
  wakeupEvent ci{.event = "action_run", .repo = "a/b", .branch = "feat/x", .status = "failure"};
  EXPECT_EQ(writeWakeupEvent(ci),
            R"({"event":"action_run","repo":"a/b","branch":"feat/x","status":"failure"})");
}

TEST(WakeupEvent, ReadsKnownMembersAndRefusesWrongTypes) {
  // A null user reads as the empty string, and the unknown member extra is skipped instead of
  // failing the read.
  auto e = readWakeupEvent(
      R"({"event":"issue_comment","repo":"a/b","issue":7,"user":null,"extra":[1],"comment":"x"})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->event, "issue_comment");
  EXPECT_EQ(e->issue, 7);
  EXPECT_EQ(e->user, "");
  EXPECT_EQ(e->comment, "x");
  // An issue must be a whole JSON number, so both "7" and 7.5 fail. Text after the object fails
  // too, unlike in the identity and free notice readers below.
  for (const char *bad : {R"({"issue":"7"})", R"({"issue":7.5})", R"({"repo":1})", R"([1])",
                          R"({"event":"x"} junk)", "not json", ""}) {
    EXPECT_FALSE(readWakeupEvent(bad)) << bad;
  }
}

TEST(DispatchMessage, WritesAllSevenMembersInNameOrder) {
  // The empty title and user are still written as "", unlike in a wakeup event. The event member
  // is not a field of the struct; the writer adds it.
  DispatchMessage m{"http://10.0.0.5:18081", "fix the flaky test", 42, "zembrook/quarn", "", ""};
  const std::string body = writeDispatchMessage(m);
  EXPECT_EQ(
      body,
      R"({"dispatcher_url":"http://10.0.0.5:18081","event":"dispatch",)"
      R"("intent":"fix the flaky test","issue":42,"repo":"zembrook/quarn","title":"","user":""})");
  auto back = readDispatchMessage(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->intent, "fix the flaky test");
  EXPECT_EQ(back->dispatcherUrl, "http://10.0.0.5:18081");
  // The reader checks the event value, so a stop message is refused even though it has an issue.
  EXPECT_FALSE(readDispatchMessage(R"({"event":"stop","issue":1})"));
}

TEST(DispatchMessage, EscapesHtmlAndLineEndsSoTheBodyStaysOneLine) {
  DispatchMessage m{"u", "i", 1, "a/b", "<b>bold</b> & more\nline two", "x"};
  const std::string body = writeDispatchMessage(m);
  // The expected text is a raw literal, so \n in it is a backslash and an n, while the title above
  // holds a real line feed.
  EXPECT_NE(body.find(R"("title":"\u003cb\u003ebold\u003c/b\u003e \u0026 more\nline two")"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

// Bodies that only a parse can tell apart from a dispatch message, beside
// those that a glance refuses (no escape, no "dispatch").
TEST(DispatchMessage, IssueOfABodyReadAsAWhole) {
  // An issue of 0 means that the body is not a usable dispatch message.
  struct Case {
    std::string body;
    std::int64_t issue;
  };
  const std::vector<Case> cases = {
      {R"({"event":"dispatch","issue":42})", 42},
      {"{ \"issue\" : 43 ,\n \"event\" : \"dispatch\" }", 43},
      {R"({"event":"dispatc\u0068","issue":44})", 44},
      {R"({"ev\u0065nt":"\u0064ispatch","issue":45})", 45},
      {R"({"event":"dispatch","issue":46,"intent":"a\"b<>&"})", 46},
      {R"({"event":"issue_comment","issue":3,"comment":"please dispatch"})", 0},
      {R"({"event":"issue_comment","issue":3})", 0},
      {R"({"Event":"dispatch","issue":3})", 0},
      {R"({"event":"Dispatch","issue":3})", 0},
      {"{\"event\":\"dispatch\xff\",\"issue\":3}", 0},
      {R"({"event":"dispatch","issue":2.5})", 0},
      {R"({"event":"dispatch","issue":"3"})", 0},
      {R"({"event":"dispatch","issue":3} x)", 0},
      {R"({"event":"dispatch","issue":3,"s":"\ud800"})", 0},
      {R"({"x":{"event":"dispatch","issue":3}})", 0},
      {R"([{"event":"dispatch","issue":3}])", 0},
      {"dispatch", 0},
      {"", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dispatchMessageIssue(c.body), c.issue) << c.body;
}

TEST(StopMessage, RoundTrips) {
  const std::string body = writeStopMessage({.issue = 9, .repo = "a/b"});
  EXPECT_EQ(body, R"({"event":"stop","issue":9,"repo":"a/b"})");
  auto back = readStopMessage(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->issue, 9);
  // A missing event is refused just like a wrong one.
  EXPECT_FALSE(readStopMessage(R"({"issue":9})"));
}

TEST(Broadcast, RequestCarriesBothMembers) {
  EXPECT_EQ(writeBroadcastRequest({}), R"({"event":"broadcast","message":""})");
  EXPECT_EQ(writeBroadcastRequest({"restart", "hi"}), R"({"event":"restart","message":"hi"})");
  // The default event is filled in on writing; a body without one reads back as empty, not as
  // "broadcast".
  auto back = readBroadcastRequest(R"({"message":"hi"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event, "");
  EXPECT_EQ(back->message, "hi");
}

TEST(Broadcast, MessageAddsTheEventOnlyWhenMissing) {
  struct Case {
    const char *in;
    const char *want;
  };
  // A present event is kept whatever its type, even null or 5. Members come out sorted by name at
  // both levels, and numbers pass through a double, so 12345678901234567890 comes back as
  // 12345678901234567000.
  for (const Case &c : {
           Case{R"({"message":"hi"})", R"({"event":"broadcast","message":"hi"})"},
           Case{R"({"message":"hi","event":"restart"})", R"({"event":"restart","message":"hi"})"},
           Case{R"({"event":null})", R"({"event":null})"},
           Case{R"({"event":5,"z":{"n":12345678901234567890,"m":[1,2.5]}})",
                R"({"event":5,"z":{"m":[1,2.5],"n":12345678901234567000}})"},
           Case{R"({"b":"<&>"})", R"({"b":"\u003c\u0026\u003e","event":"broadcast"})"},
       }) {
    auto got = broadcastMessageFrom(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Valid JSON that is not an object is refused as well, null included.
  for (const char *bad : {"[1]", "3", "null", "{", ""})
    EXPECT_FALSE(broadcastMessageFrom(bad)) << bad;
}

TEST(IdentityReply, WritesSlotThenStatus) {
  EXPECT_EQ(writeIdentityReply("quarn-slot-2"), R"({"slot":"quarn-slot-2","status":"ok"})");
}

// The name a /healthz body reports; "" (which the dispatcher takes as no
// objection) for anything that names none.
TEST(IdentityReply, ReadsTheSlotNameOrNothing) {
  struct Case {
    const char *body;
    const char *name;
  };
  // Null, a number and broken JSON all give the empty name without an error, and text after the
  // object is ignored.
  for (const Case &c :
       {Case{"", ""}, Case{"not json", ""}, Case{"[]", ""}, Case{"{}", ""},
        Case{R"({"slot":null})", ""}, Case{R"({"slot":""})", ""}, Case{R"({"slot":3})", ""},
        Case{R"({"slot":"slot-1","status":"ok"})", "slot-1"},
        Case{R"({"slot":"slot-2","status":"ok"} trailing)", "slot-2"}}) {
    EXPECT_EQ(readIdentityReply(c.body), c.name) << c.body;
  }
}

TEST(FreeNotice, NamesTheSlotAndRequiresIt) {
  EXPECT_EQ(writeFreeNotice("quarn-slot-2"), R"({"slot":"quarn-slot-2"})");
  auto slot = readFreeNotice(R"({"slot":"quarn-slot-2","x":1})");
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, "quarn-slot-2");
  // Just the first JSON value is read, so the second object and the junk after it do not matter.
  auto first = readFreeNotice(R"({"slot":"quarn-slot-1"} {"slot":"x"} junk)");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "quarn-slot-1");
  // Malformed JSON gives the same message as a missing, empty or mistyped slot.
  for (const char *bad : {"", "{}", R"({"slot":""})", R"({"slot":2})", "[]", "null", "x"}) {
    auto r = readFreeNotice(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "slot is required");
  }
}

TEST(FreeNotice, MayNameTheFinishedIssue) {
  EXPECT_EQ(writeFreeNotice("s", 42), R"({"issue":42,"slot":"s"})");
  // The result has two layers: the outer one tells of a bad body, the inner optional of a notice
  // that names no issue.
  EXPECT_EQ(*readFreeNoticeIssue(R"({"slot":"s","issue":42})"), std::optional<std::int64_t>(42));
  // Absent, null and 0 all count as no issue, whereas a wrong type below is an error.
  for (const char *none :
       {R"({"slot":"s"})", R"({"slot":"s","issue":null})", R"({"slot":"s","issue":0})"}) {
    EXPECT_EQ(*readFreeNoticeIssue(none), std::nullopt) << none;
  }
  for (const char *bad : {R"({"slot":"s","issue":"42"})", R"({"slot":"s","issue":4.5})"}) {
    auto r = readFreeNoticeIssue(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid issue");
  }
}

} // namespace
} // namespace quarn::slot
