// The slot table on its own, without a Dispatcher or HTTP: each named
// operation's answer, what it leaves in the table, and the changes it hands
// the journal, against an in-process recording journal.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_fixture.hpp"
#include "engine/slot_table.hpp"

namespace quarn::dispatcher::testing::slot_table_unit {
namespace {

using namespace std::chrono_literals;
using Kind = StateChange::Kind;

// Each change as one line: "assign s1 o/r#1 go", "release s1",
// "put 1 o/r#1 <intent>", "remove o/r#1".
std::string changeLine(const StateChange &c) {
  // Each kind fills its own part of the change: assign reads slot and assignment, release only
  // slot, queuePut the whole request, and queueRemove the bare repo and issue. A kind added to
  // StateChange needs its own case here, or it shows up as "?" in the expected lines.
  switch (c.kind) {
  case Kind::assign:
    return fmt::format("assign {} {}#{} {}", c.slot, c.assignment.repo, c.assignment.issue,
                       c.assignment.intent);
  case Kind::release:
    return "release " + c.slot;
  // The intent may be empty, which leaves a trailing space, as in "put 1 o/r#1 ". The table leaves
  // it out when the event's comment already gives the same text, so the expected lines below rely
  // on that space.
  case Kind::queuePut:
    return fmt::format("put {} {}#{} {}", c.request.position, c.request.evt.repo,
                       c.request.evt.issue, c.request.intent);
  case Kind::queueRemove:
    return fmt::format("remove {}#{}", c.repo, c.issue);
  }
  return "?";
}

// Both methods report success, so these tests cover only the path where the journal accepts every
// write. Row changes and whole writes go to separate lists, which lets a test tell one from the
// other.
class RecordingJournal final : public StateJournal {
public:
  Result<void> apply(const std::vector<StateChange> &changes) override {
    // Batches are flattened: one apply with two changes leaves the same lines as two applies with
    // one each. The tests therefore pin the order of changes, not how they were grouped.
    for (const StateChange &c : changes)
      lines.push_back(changeLine(c));
    return {};
  }
  Result<void> replaceAll(const StoredState &state) override {
    replaced.push_back(state);
    return {};
  }
  // The lines recorded since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
  // take() does not empty this list. A test that makes several tables has to clear it itself, as
  // RestoreChecksEachRow does.
  std::vector<StoredState> replaced;
};

// The default comment gives the text "go". Queueing this event with the intent "go" therefore
// records an empty intent, while "other" is recorded in full.
slot::wakeupEvent evt(std::int64_t issue, std::string comment = "/claude go") {
  return commentEvent(issue, std::move(comment), "o/r");
}
// Uses the same repository as evt(), so key(1) and evt(1) name the same issue.
IssueKey key(std::int64_t issue) { return {"o/r", issue}; }

std::string slotName(const std::optional<SlotConfig> &slot) {
  return slot ? slot->Name : std::string("none");
}

class SlotTableUnit : public ::testing::Test {
protected:
  // Replaces the previous table, so a reference returned by an earlier call dangles. The journal
  // and the log outlive the table and keep what they recorded, which is why looping tests empty
  // them between cases. The slots are given in the order s1, s2, and the expected answers depend
  // on that order.
  SlotTable &make(std::size_t maxQueue = 10, std::size_t maxQueueBytes = 1 << 20) {
    table_ = std::make_unique<SlotTable>(
        std::vector<SlotConfig>{{"s1", "http://s1.invalid"}, {"s2", "http://s2.invalid"}},
        &journal_, log_.logger(), maxQueue, maxQueueBytes);
    return *table_;
  }
  // Reads through table_, so make() must have run first. A request taken for a drain is not listed
  // here until it is put back.
  std::vector<std::int64_t> queuedIssues() const {
    std::vector<std::int64_t> issues;
    for (const auto &work : table_->queue())
      issues.push_back(work->evt.issue);
    return issues;
  }

  // The table gets a pointer to this journal and a logger from log_. Members are destroyed in
  // reverse order, so table_ has to stay declared after both.
  RecordingJournal journal_;
  RecordingLog log_;
  std::unique_ptr<SlotTable> table_;
};

// --- slots: reserve, undoReserve, assign, releaseAfterStop, freeNotice ---

TEST_F(SlotTableUnit, SlotOperationsAnswerAndJournal) {
  struct Case {
    const char *name;
    // Runs the steps; returns what they answered, one word each.
    std::function<std::string(SlotTable &)> steps;
    std::string answers;
    std::vector<std::string> journal;
  };
  // Turns a FreeResult into one word plus the issue it reports, such as "deferred:o/r#1". The
  // names are indexed by the enum's value, so they must stay in the enum's order.
  const auto outcome = [](const SlotTable::FreeResult &r) {
    static const char *const names[] = {"unknownSlot", "busyElsewhere", "ignored", "deferred",
                                        "released"};
    std::string text = names[static_cast<int>(r.outcome)];
    // Issue number 0 stands for no issue, so a notice for a slot that was already free prints
    // plain "released".
    if (r.issue.second != 0) text += fmt::format(":{}#{}", r.issue.first, r.issue.second);
    return text;
  };
  const Case cases[] = {
      {"a reservation then its assignment",
       [&](SlotTable &t) {
         // reserve() journals nothing; the first recorded line comes from assign(). The bool
         // prints as 0 or 1, and 0 here means no notice ended the work during the hand-over.
         const auto slot = t.reserve(key(1), {});
         return slotName(slot) + " " + std::to_string(t.assign(slot->Name, evt(1), "go"));
       },
       "s1 0",
       {"assign s1 o/r#1 go"}},
      {"each search starts one slot further on, skipping tried and reserved slots",
       [&](SlotTable &t) {
         const auto a = t.reserve(key(1), {});
         // s1 is reserved and s2 is listed as tried, so nothing is left to offer. The failed
         // search reserves nothing: the next one, with no tried slots, still gets s2.
         const auto b = t.reserve(key(2), {"s2"});
         const auto c = t.reserve(key(2), {});
         return slotName(a) + " " + slotName(b) + " " + slotName(c);
       },
       "s1 none s2",
       {}},
      {"an undone reservation frees the slot for the next search",
       [&](SlotTable &t) {
         const auto a = t.reserve(key(1), {"s2"});
         // The answer is false although the slot is free again, so it is not a success flag. That
         // the slot was given back shows in the next search: with s2 excluded, only s1 can answer.
         const bool freed = t.undoReserve("s1");
         const auto b = t.reserve(key(2), {"s2"});
         return slotName(a) + " " + std::to_string(freed) + " " + slotName(b);
       },
       "s1 0 s1",
       {}},
      {"an assignment drops the issue's queued request",
       [&](SlotTable &t) {
         (void)t.queueRequest(evt(1), "go", nullptr);
         const auto slot = t.reserve(key(1), {});
         // The assignment is recorded before the removal, so replaying the lines in order never
         // leaves the issue both off its slot and out of the queue. The new intent "newer" goes to
         // the slot, not the queued "go".
         return std::to_string(t.assign(slot->Name, evt(1), "newer"));
       },
       "0",
       {"put 1 o/r#1 ", "assign s1 o/r#1 newer", "remove o/r#1"}},
      {"a notice for the unknown slot",
       [&](SlotTable &t) { return outcome(t.freeNotice("s9", 1)); },
       "unknownSlot",
       {}},
      {"a notice naming the issue handed over is deferred: the slot stays free",
       [&](SlotTable &t) {
         (void)t.reserve(key(1), {});
         // The slot is reserved but not yet assigned, so the notice is remembered rather than
         // applied. assign() then finds it, answers true and leaves the slot free. Neither an
         // assign nor a release is journaled, because the slot was never stored as busy.
         const auto notice = outcome(t.freeNotice("s1", 1));
         const bool finished = t.assign("s1", evt(1), "go");
         return notice + " " + std::to_string(finished) + " " + t.slots().at("s1").status;
       },
       "deferred:o/r#1 1 free",
       {}},
      {"notices about earlier work during a hand-over are ignored",
       [&](SlotTable &t) {
         (void)t.reserve(key(1), {});
         // Neither a notice without an issue nor one for issue 7 can be about the hand-over of
         // issue 1. Both report issue 1, the one being handed over, and leave no trace: the later
         // assign() answers 0 and makes the slot busy as usual.
         const auto a = outcome(t.freeNotice("s1", std::nullopt));
         const auto b = outcome(t.freeNotice("s1", 7));
         return a + " " + b + " " + std::to_string(t.assign("s1", evt(1), "go"));
       },
       "ignored:o/r#1 ignored:o/r#1 0",
       {"assign s1 o/r#1 go"}},
      {"a notice naming another issue than the slot's is refused",
       [&](SlotTable &t) {
         (void)t.reserve(key(1), {});
         (void)t.assign("s1", evt(1), "go");
         // The result names the issue the slot is working on, 1, not the 2 in the notice. The slot
         // stays busy and no release is journaled.
         const auto notice = outcome(t.freeNotice("s1", 2));
         return notice + " " + t.slots().at("s1").status;
       },
       "busyElsewhere:o/r#1 busy",
       {"assign s1 o/r#1 go"}},
      {"a notice releases the busy slot and clears its time",
       [&](SlotTable &t) {
         (void)t.reserve(key(1), {});
         (void)t.assign("s1", evt(1), "go");
         const auto notice = outcome(t.freeNotice("s1", 1));
         // The whole assignment is gone after a notice. A stop behaves differently, as the last
         // case shows.
         return notice + " " + std::to_string(t.slots().at("s1").assignment.has_value());
       },
       "released:o/r#1 0",
       {"assign s1 o/r#1 go", "release s1"}},
      {"a notice for a free slot releases nothing",
       [&](SlotTable &t) { return outcome(t.freeNotice("s2", std::nullopt)); },
       "released",
       {}},
      {"a stop releases only the slot on its issue, keeping the time alone",
       [&](SlotTable &t) {
         (void)t.reserve(key(1), {});
         (void)t.assign("s1", evt(1), "go");
         // Read before the stop, to compare with what is left afterwards.
         const auto at = t.slots().at("s1").assignment->assignedAt;
         // The issue has to match: issue 2 is not on s1, so this call changes nothing and the next
         // one still finds issue 1 to release.
         const bool other = t.releaseAfterStop("s1", key(2));
         const bool stopped = t.releaseAfterStop("s1", key(1));
         const slotState s = t.slots().at("s1");
         // After a stop the assignment object remains, with issue 0 and its old assignedAt, so
         // code that reads it must not take has_value() to mean busy. The journal still gets an
         // ordinary release.
         return fmt::format("{} {} {} {} {}", other, stopped, s.status, s.assignment->issue,
                            s.assignment->assignedAt == at);
       },
       "false true free 0 true",
       {"assign s1 o/r#1 go", "release s1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so reservations and the search's starting point do not carry
    // over. The journal is shared, and take() below empties it for the next case.
    SlotTable &table = make();
    EXPECT_EQ(c.steps(table), c.answers);
    EXPECT_EQ(journal_.take(), c.journal);
  }
}

// --- the queue ---

TEST_F(SlotTableUnit, QueueOperationsAnswerAndJournal) {
  // What one entry counts against the byte budget.
  const std::size_t one = queuedBytes(queuedWorkFor(evt(1), "go", {}));
  // Both limits are set per case, so a case can hit one of them while the other stays out of
  // reach.
  struct Case {
    const char *name;
    std::size_t maxQueue;
    std::size_t maxQueueBytes;
    std::function<std::string(SlotTable &)> steps;
    std::string answers;
    std::vector<std::string> journal;
    std::vector<std::int64_t> queued;
  };
  // Queues one request and answers outcome and length, such as "queued/1". The length is the
  // queue's after the call, so a refused request reports it unchanged: "full/2" with two entries.
  // As above, the names must follow the enum's order.
  const auto put = [](SlotTable &t, std::int64_t issue, const std::string &intent,
                      const std::string &comment = "/claude go") {
    std::size_t length = 0;
    static const char *const names[] = {"queued", "updated", "full"};
    const QueueOutcome outcome = t.queueRequest(evt(issue, comment), intent, &length);
    return fmt::format("{}/{}", names[static_cast<int>(outcome)], length);
  };
  const Case cases[] = {
      {"the text the comment gives is kept once",
       10,
       1 << 20,
       [&](SlotTable &t) {
         // The first call gets its own statement because the operands of + have no fixed order of
         // evaluation. Two put() calls in one expression could queue issue 2 first.
         const auto a = put(t, 1, "go");
         return a + " " + put(t, 2, "other");
       },
       "queued/1 queued/2",
       {"put 1 o/r#1 ", "put 2 o/r#2 other"},
       {1, 2}},
      {"an update keeps the place and the time",
       10,
       1 << 20,
       [&](SlotTable &t) {
         (void)put(t, 1, "go");
         (void)put(t, 2, "go");
         // Saved as a value, since the update below may replace the entry. The third journal line
         // repeats position 1, which shows that the update rewrites the same row instead of adding
         // one.
         const auto before = t.queue()[0]->queuedAt;
         const auto answer = put(t, 1, "again", "/claude again");
         return answer + " " + std::to_string(t.queue()[0]->queuedAt == before);
       },
       "updated/2 1",
       {"put 1 o/r#1 ", "put 2 o/r#2 ", "put 1 o/r#1 "},
       {1, 2}},
      {"full by count, an update still fits",
       2,
       1 << 20,
       [&](SlotTable &t) {
         const auto a = put(t, 1, "go");
         const auto b = put(t, 2, "go");
         // With two entries allowed, issue 3 is refused and journals nothing. The update of issue
         // 2 that follows adds no entry, so the count limit does not stop it.
         const auto c = put(t, 3, "go");
         return a + " " + b + " " + c + " " + put(t, 2, "two", "/claude two");
       },
       "queued/1 queued/2 full/2 updated/2",
       {"put 1 o/r#1 ", "put 2 o/r#2 ", "put 2 o/r#2 "},
       {1, 2}},
      {"full by bytes, and an update that would pass the budget changes nothing",
       10,
       one + 5,
       [&](SlotTable &t) {
         // The budget is one entry plus 5 bytes. Issue 2 needs a whole further entry and is
         // refused. The update swaps "go" for "longer text", 9 bytes more against 5 to spare, so
         // it is refused too, and issue 1 keeps its old text.
         const auto a = put(t, 1, "go");
         const auto b = put(t, 2, "go");
         const auto c = put(t, 1, "longer text", "/claude longer text");
         return a + " " + b + " " + c + " " + intentOf(*t.queue().at(0));
       },
       "queued/1 full/1 full/1 go",
       {"put 1 o/r#1 "},
       {1}},
      {"updateQueued changes only a queued issue",
       10,
       1 << 20,
       [&](SlotTable &t) {
         // Issue 1 is not queued yet, so the answer is false and nothing is added or journaled.
         // This is the difference from queueRequest(), which would have queued it.
         const bool before = t.updateQueued(evt(1), "go");
         (void)put(t, 1, "go");
         const bool after = t.updateQueued(evt(1, "/claude b"), "b");
         // The stored intent is empty here, as the journal line shows; intentOf() takes "b" from
         // the new comment.
         return fmt::format("{} {} {}", before, after, intentOf(*t.queue()[0]));
       },
       "false true b",
       {"put 1 o/r#1 ", "put 1 o/r#1 "},
       {1}},
      {"removeQueued drops the entry once",
       10,
       1 << 20,
       [&](SlotTable &t) {
         (void)put(t, 1, "go");
         (void)put(t, 2, "go");
         const bool a = t.removeQueued(key(1));
         // The entry is already gone, so the second call answers false and journals no second
         // removal.
         const bool b = t.removeQueued(key(1));
         return fmt::format("{} {} {}", a, b, t.queueEmpty());
       },
       "true false false",
       {"put 1 o/r#1 ", "put 2 o/r#2 ", "remove o/r#1"},
       {2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SlotTable &table = make(c.maxQueue, c.maxQueueBytes);
    EXPECT_EQ(c.steps(table), c.answers);
    EXPECT_EQ(journal_.take(), c.journal);
    EXPECT_EQ(queuedIssues(), c.queued);
  }
}

// --- drains: takeOldest, putBack, assignTaken, dropTaken ---

TEST_F(SlotTableUnit, TakenRequestsGoBackAreAssignedOrDropped) {
  // Each case supplies one way to end the same hand-over: the loop takes issue 1 for s1 and then
  // passes it to end.
  struct Case {
    const char *name;
    std::function<std::string(SlotTable &, const SlotTable::Taken &)> end;
    std::string answer;
    std::vector<std::string> journal;
    std::vector<std::int64_t> queued;
    std::string s1; // its status after
  };
  const Case cases[] = {
      {"put back: in front again, nothing journaled",
       [](SlotTable &t, const SlotTable::Taken &taken) { return std::to_string(t.putBack(taken)); },
       "0",
       {},
       {1, 2},
       "free"},
      {"assigned: busy, and it leaves the file",
       [](SlotTable &t, const SlotTable::Taken &taken) {
         // Without a notice during the hand-over this works like assign(): the slot becomes busy
         // first, then the queued row is removed.
         return std::to_string(t.assignTaken(taken));
       },
       "0",
       {"assign s1 o/r#1 go", "remove o/r#1"},
       {2},
       "busy"},
      {"assigned after the slot said it was done: free, one more drain due",
       [](SlotTable &t, const SlotTable::Taken &taken) {
         (void)t.freeNotice("s1", 1);
         // The notice came while the slot was only held for issue 1, so the slot never becomes
         // busy and no assign line is written. The request still counts as delivered and is
         // removed. The answer 1 tells the caller that the free slot can serve another request.
         return std::to_string(t.assignTaken(taken));
       },
       "1",
       {"remove o/r#1"},
       {2},
       "free"},
      {"dropped: it leaves the queue and the file",
       [](SlotTable &t, const SlotTable::Taken &taken) {
         // The slot is given back as well, so its status is free although nothing was assigned.
         return std::to_string(t.dropTaken(taken));
       },
       "0",
       {"remove o/r#1"},
       {2},
       "free"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SlotTable &table = make();
    (void)table.queueRequest(evt(1), "go", nullptr);
    (void)table.queueRequest(evt(2), "go", nullptr);
    (void)table.reserve(key(9), {"s1"}); // s2 is reserved elsewhere
    // Discards the two put lines of the setup, leaving only what the end of the hand-over writes.
    journal_.take();
    // With s2 reserved, s1 is the only slot left. The call takes the request out of the queue and
    // holds the slot in one step, and journals nothing.
    const auto taken = table.takeOldest();
    // Stops the whole test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->slot.Name, "s1");
    EXPECT_EQ(taken->work->evt.issue, 1);
    EXPECT_EQ(taken->work->position, 1);
    EXPECT_EQ(queuedIssues(), std::vector<std::int64_t>{2});
    EXPECT_FALSE(table.takeOldest()) << "no free slot is left";
    EXPECT_EQ(c.end(table, *taken), c.answer);
    EXPECT_EQ(journal_.take(), c.journal);
    EXPECT_EQ(queuedIssues(), c.queued);
    EXPECT_EQ(table.slots().at("s1").status, c.s1);
  }
}

// A request taken for a drain is still part of the state a whole write
// gives, at its place.
TEST_F(SlotTableUnit, AWholeWriteDuringAHandOverKeepsTheTakenRequest) {
  SlotTable &table = make();
  (void)table.queueRequest(evt(1), "go", nullptr);
  (void)table.queueRequest(evt(2), "go", nullptr);
  // Issue 1 is now held outside queue(), neither assigned nor dropped.
  const auto taken = table.takeOldest();
  ASSERT_TRUE(taken);
  // A restore that drops something writes the whole state.
  (void)table.restore({.slots = {}, .queue = {}, .unread = {"a row"}});
  // The unread row counts as something dropped, which is what forces the single whole write.
  ASSERT_EQ(journal_.replaced.size(), 1u);
  std::vector<std::int64_t> positions;
  for (const queuedWork &w : journal_.replaced[0].queue)
    positions.push_back(w.position);
  // Position 1 belongs to the taken request. If the whole write listed only the waiting queue, the
  // stored state would lose a request whose hand-over has not ended yet.
  EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 2}));
}

// A drain passes over a queued request whose issue has a decision under
// way; when that decision ends, one more drain is due for it.
TEST_F(SlotTableUnit, ADrainPassesOverAnIssueInItsTurn) {
  SlotTable &table = make();
  (void)table.queueRequest(evt(1), "go", nullptr);
  (void)table.queueRequest(evt(2), "go", nullptr);
  // Taking a ticket is enough to mark the issue as being decided; no job or waiting thread is
  // needed. The drain then takes issue 2 although issue 1 is older.
  const std::uint64_t ticket = table.joinLine(key(1));
  const auto taken = table.takeOldest();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->work->evt.issue, 2);
  EXPECT_TRUE(table.leaveLine(key(1), ticket)) << "issue 1 still waits: drain again";
  // No notice came for the slot during this hand-over, so this end asks for no further drain.
  EXPECT_FALSE(table.assignTaken(*taken));
}

// --- turns ---

TEST_F(SlotTableUnit, JobsStartInTheirLinesOrderWithinTheBound) {
  SlotTable &table = make();
  std::vector<std::string> started;
  // Runs each job at once on the calling thread. What a call starts is therefore already in the
  // list when the call returns, and the checks need no waiting.
  table.startTurnsWith([&](SlotTable::TurnJob job) { job(); });
  const auto record = [&](std::string what) { return [&, what] { started.push_back(what); }; };
  const std::uint64_t a = table.joinLine(key(1));
  const std::uint64_t b = table.joinLine(key(1));
  const std::uint64_t c = table.joinLine(key(1));
  const std::uint64_t d = table.joinLine(key(1));
  const std::uint64_t other = table.joinLine(key(2));
  // At most two jobs wait in issue 1's line.
  EXPECT_TRUE(table.whenTurn(key(1), c, record("c"), 2));
  // Registered after c but with an earlier ticket. The list below shows b before c: the ticket
  // decides the order, not the time of registration.
  EXPECT_TRUE(table.whenTurn(key(1), b, record("b"), 2));
  EXPECT_FALSE(table.whenTurn(key(1), d, record("d"), 2)) << "beyond the issue's bound";
  EXPECT_TRUE(started.empty());
  // Another issue's line is its own: its first job starts at once.
  EXPECT_TRUE(table.whenTurn(key(2), other, record("other"), 0));
  EXPECT_EQ(started, std::vector<std::string>{"other"});
  // The first place holds no job (a thread decides there); as it leaves,
  // the next job starts, and so on down the line.
  EXPECT_FALSE(table.leaveLine(key(1), a));
  // Only b has started. A job that has finished running does not move the line on; its ticket has
  // to leave before c can start.
  EXPECT_EQ(started, (std::vector<std::string>{"other", "b"}));
  EXPECT_FALSE(table.leaveLine(key(1), b));
  EXPECT_EQ(started, (std::vector<std::string>{"other", "b", "c"}));
  EXPECT_FALSE(table.leaveLine(key(1), c));
  // Being refused a job does not give up the ticket. Without this call d would stay first in the
  // line and block every later ticket for issue 1.
  EXPECT_FALSE(table.leaveLine(key(1), d)) << "the refused place leaves too";
  EXPECT_FALSE(table.leaveLine(key(1), d)) << "an unknown ticket changes nothing";
  // A false answer also means the job was not run and will not be, as the unchanged list below
  // confirms.
  EXPECT_FALSE(table.whenTurn(key(1), d, record("late"), 2)) << "no such line any more";
  EXPECT_EQ(started, (std::vector<std::string>{"other", "b", "c"}));
}

// The blocking counterpart of whenTurn(): waitTurn() holds the calling thread until the tickets
// before its own have left.
TEST_F(SlotTableUnit, AThreadWaitsUntilItsTicketIsFirst) {
  SlotTable &table = make();
  const std::uint64_t first = table.joinLine(key(1));
  const std::uint64_t second = table.joinLine(key(1));
  // Written by the waiter and read by the test thread while both run, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    table.waitTurn(key(1), second);
    done = true;
  });
  // Polls until the waiter is counted as waiting, so the check of done below is not passed merely
  // because the thread had not started yet. The deadline turns a count that never comes into a
  // failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (table.threadsWaitingForTurn() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(table.threadsWaitingForTurn(), 1u);
  EXPECT_FALSE(done) << "it went before the first left";
  (void)table.leaveLine(key(1), first);
  // Returns only if the first ticket's leaving woke the waiter. After the join, done has its final
  // value.
  waiter.join();
  EXPECT_TRUE(done);
  // The wait is over, but waitTurn() does not give up the place: the second ticket still has to
  // leave, and any thread may do that for it.
  EXPECT_EQ(table.threadsWaitingForTurn(), 0u);
  (void)table.leaveLine(key(1), second);
}

// --- contact and /status ---

TEST_F(SlotTableUnit, StatusPartsShowAssignmentsContactAndTheQueue) {
  SlotTable &table = make();
  (void)table.reserve(key(1), {});
  (void)table.assign("s1", evt(1), "fix it");
  (void)table.queueRequest(evt(2), "go", nullptr);
  (void)table.queueRequest(evt(3), "go", nullptr);
  const WallClock::time_point at = WallClock::now();
  table.contactFailed("s2", {.time = at, .reason = "refused"});
  // Must neither fail nor add a third slot, which the size check below confirms.
  table.contactFailed("s9", {.time = at, .reason = "unknown slots are ignored"});

  auto parts = table.statusParts();
  ASSERT_EQ(parts.slots.size(), 2u);
  // The slots come in the order they were configured, so index 0 is s1 and index 1 is s2.
  EXPECT_EQ(slotStateName(parts.slots[0]), "busy");
  ASSERT_TRUE(parts.slots[0].assignment);
  EXPECT_EQ(parts.slots[0].assignment->issue, 1);
  EXPECT_EQ(parts.slots[0].assignment->title, "Issue 1");
  // The event's comment gives "go", so this shows that the intent passed to assign() is the one
  // reported.
  EXPECT_EQ(parts.slots[0].assignment->intent, "fix it");
  EXPECT_EQ(slotStateName(parts.slots[1]), "down");
  EXPECT_EQ(parts.slots[1].lastFailure->reason, "refused");
  ASSERT_EQ(parts.queue.size(), 2u);
  EXPECT_EQ(parts.queue[0]->evt.issue, 2);
  EXPECT_EQ(parts.queue[1]->evt.issue, 3);

  // Contact changes the state from down back to free but leaves lastFailure in place, so the
  // presence of a failure does not mean that the slot is down.
  table.contactSucceeded("s2");
  parts = table.statusParts();
  EXPECT_EQ(slotStateName(parts.slots[1]), "free");
  ASSERT_TRUE(parts.slots[1].lastFailure) << "the failure is kept";
  EXPECT_EQ(parts.slots[1].lastFailure->time, at);
  // Any notice from the slot shows it alive too.
  table.contactFailed("s2", {.time = at, .reason = "again"});
  (void)table.freeNotice("s2", std::nullopt);
  // The notice releases nothing, as s2 had no work, but it still ends the down state.
  EXPECT_EQ(slotStateName(table.statusParts().slots[1]), "free");
}

// --- restart ---

// Each row a table could not have is dropped with its line; what is kept
// comes back, and the file is rewritten whole only when something was
// dropped.
TEST_F(SlotTableUnit, RestoreChecksEachRow) {
  const auto busy = [](const std::string &slot, std::int64_t issue) {
    return BusySlot{.slot = slot, .assignment = {.issue = issue, .repo = "o/r"}};
  };
  // The event's comment is empty, so the intent can come only from the row itself. With the
  // default comment, the case without intent would have a text to fall back on.
  const auto request = [](std::int64_t position, std::int64_t issue, std::string intent = "go") {
    return queuedWork{.evt = evt(issue, ""), .intent = std::move(intent), .position = position};
  };
  // Above the limit of 65536 bytes for one text, and used for both a slot's title and a queued
  // intent.
  const std::string big(70'000, 'x');
  struct Case {
    const char *name;
    StoredState state;
    std::size_t maxQueue;
    // The summary that restore() returns, without the common prefix. Unknown slots and unreadable
    // events are reported here in parentheses; the other dropped rows get a log line each, or a
    // shared one when they exceed the queue limit, listed in drops.
    std::string line;
    std::vector<std::string> drops;
  };
  const std::string prefix = "dispatcher: restored state: ";
  // Each case breaks one rule. Where two rows conflict, one survives: the first listed for slots,
  // and the lower position for an issue queued twice, so positions 2 and 1 for issue 5 keep 1. The
  // largest position allowed is 2^53, so 2^53 + 1 is refused. An issue on a slot wins over the
  // same issue in the queue.
  const Case cases[] = {
      {"rows a table writes",
       {.slots = {busy("s1", 1)}, .queue = {request(4, 2)}},
       10,
       "1 busy slots, 1 queued requests",
       {}},
      {"left unread by the store",
       {.slots = {}, .queue = {}, .unread = {"3 busy slots after the first 1000"}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped 3 busy slots after the first 1000"}},
      {"a slot not configured",
       {.slots = {busy("gone", 1)}, .queue = {}},
       10,
       "0 busy slots, 0 queued requests (dropped unknown slot \"gone\")",
       {}},
      {"a busy slot without repository",
       {.slots = {{.slot = "s1", .assignment = {.issue = 1}}}, .queue = {}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped busy slot \"s1\": no repository"}},
      {"a busy slot's issue out of range",
       {.slots = {busy("s1", 0)}, .queue = {}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped busy slot \"s1\": issue 0 out of range"}},
      {"a busy slot's text too long",
       {.slots = {{.slot = "s1", .assignment = {.issue = 1, .repo = "o/r", .title = big}}},
        .queue = {}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped busy slot \"s1\": a text of 70000 bytes (at most 65536)"}},
      {"a busy slot's time before 1970",
       {.slots = {{.slot = "s1",
                   .assignment =
                       {.issue = 1, .repo = "o/r", .assignedAt = WallClock::time_point{} - 1s}}},
        .queue = {}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped busy slot \"s1\": a time before 1970"}},
      {"a slot listed twice",
       {.slots = {busy("s1", 1), busy("s1", 2)}, .queue = {}},
       10,
       "1 busy slots, 0 queued requests",
       {"dropped busy slot \"s1\": listed twice"}},
      {"an issue on two slots",
       {.slots = {busy("s1", 1), busy("s2", 1)}, .queue = {}},
       10,
       "1 busy slots, 0 queued requests",
       {"dropped busy slot \"s2\": issue=1 is on another slot too"}},
      {"a position out of range",
       {.slots = {}, .queue = {request((std::int64_t{1} << 53) + 1, 2)}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped queued request at position 9007199254740993: position out of range"}},
      {"a queued text too long",
       {.slots = {}, .queue = {request(1, 2, big)}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped queued request at position 1: a text of 70000 bytes (at most 65536)"}},
      {"a position given twice",
       {.slots = {}, .queue = {request(1, 2), request(1, 3)}},
       10,
       "0 busy slots, 1 queued requests",
       {"dropped queued request at position 1: position given twice"}},
      {"a queued issue on a slot",
       {.slots = {busy("s1", 2)}, .queue = {request(1, 2)}},
       10,
       "1 busy slots, 0 queued requests",
       {"dropped queued request at position 1: issue=2 is on a slot"}},
      {"an issue queued twice",
       {.slots = {}, .queue = {request(2, 5), request(1, 5)}},
       10,
       "0 busy slots, 1 queued requests",
       {"dropped queued request at position 2: issue=5 queued twice"}},
      {"a request without intent",
       {.slots = {}, .queue = {request(1, 2, "")}},
       10,
       "0 busy slots, 0 queued requests",
       {"dropped queued request at position 1: no intent"}},
      {"an event that did not read",
       {.slots = {}, .queue = {request(1, 2), request(2, 3)}, .unreadableEvents = {0}},
       10,
       "0 busy slots, 1 queued requests (1 unreadable queued requests dropped)",
       {}},
      {"more requests than --max-queue",
       {.slots = {}, .queue = {request(1, 2), request(2, 3), request(3, 4)}},
       2,
       "0 busy slots, 2 queued requests",
       {"dropped 1 queued requests beyond --max-queue 2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the list of whole writes outlive the table, so both are emptied before each
    // case.
    log_.clear();
    journal_.replaced.clear();
    SlotTable &table = make(c.maxQueue);
    EXPECT_EQ(table.restore(c.state), prefix + c.line);
    std::vector<std::string> drops;
    // Every logged line is expected to carry the same prefix as the summary; it is cut off by
    // length here, not compared.
    for (const std::string &line : log_.lines())
      drops.push_back(line.substr(prefix.size()));
    EXPECT_EQ(drops, c.drops);
    // A drop shows either as a log line or in parentheses in the summary, so both are checked. The
    // unknown slot "gone" logs nothing, yet still calls for a rewrite.
    const bool rewrite = !c.drops.empty() || c.line.find('(') != std::string::npos;
    EXPECT_EQ(journal_.replaced.size(), rewrite ? 1u : 0u);
    EXPECT_TRUE(journal_.take().empty()) << "a restore writes nothing row by row";
  }
}

// What comes back is the table's: restored requests are marked for the
// author check, and new positions go on after the largest.
TEST_F(SlotTableUnit, RestoredRequestsAreMarkedAndPositionsGoOn) {
  SlotTable &table = make();
  // The empty comment leaves "go" in the row as the only source of the intent, as in the test
  // above.
  slot::wakeupEvent event = evt(2, "");
  (void)table.restore(
      {.slots = {{.slot = "s2", .assignment = {.issue = 1, .repo = "o/r", .intent = "fix"}}},
       .queue = {{.evt = event, .intent = "go", .position = 7}}});
  // Stops here if the request was dropped, since the next line reads the first entry.
  ASSERT_EQ(table.queue().size(), 1u);
  EXPECT_TRUE(table.queue()[0]->restored);
  EXPECT_EQ(table.slotOnIssue(key(1))->Name, "s2");
  EXPECT_EQ(table.slots().at("s2").assignment->intent, "fix");
  (void)table.queueRequest(evt(3), "go", nullptr);
  // The restored request has position 7, so the new one gets 8. Starting again from 1 could reuse
  // the position of a stored row. It is the only line, because restore() journaled no single rows.
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"put 8 o/r#3 "});
  // The mark belongs to the restored entry alone; a request queued afterwards does not get it.
  EXPECT_FALSE(table.queue()[1]->restored);
}

} // namespace
} // namespace quarn::dispatcher::testing::slot_table_unit
