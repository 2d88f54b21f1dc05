// The relay's state file: registrations, their waiting events and the
// delivery ids come back after a reopen in their order; events no one
// waits for are forgotten; a load stays within its bounds and forgets the
// rest; files that are not the relay's, or are in use, are refused.
#include "relayservice/state_store.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quarn::relayservice {
namespace state_store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quarn::testing::rawInt;
using quarn::testing::rawSql;
using quarn::testing::readBytes;
using relayd::QueuedEvent;
using relayd::Registration;
using relayd::RelayState;
using relayd::WallClock;

const WallClock::time_point kAt = WallClock::time_point(1'765'000'000'123'456us);

// A registration named by the last part of its URL.
Registration listener(const std::string &name, std::int64_t issue = 0,
                      const std::string &branch = "") {
  return {.repo = "zembrook/quarn",
          .issue = issue,
          .branch = branch,
          .url = "http://127.0.0.1:9/wakeup?key=k&n=" + name};
}

std::string nameOf(const Registration &r) { return r.url.substr(r.url.rfind('=') + 1); }

QueuedEvent event(std::uint64_t id) {
  return {.id = id,
          .body = R"({"event":"issue_comment","repo":"zembrook/quarn","comment":"n\u00e9 ')" +
                  std::to_string(id) + "'; DROP TABLE events; --\"}"};
}

// name: the ids of the events it waits for, oldest first.
std::vector<std::string> queuesOf(const RelayState &state) {
  std::vector<std::string> out;
  for (const auto &waiting : state.waiting) {
    std::string line = nameOf(waiting.registration) + ":";
    for (const auto &e : waiting.events) {
      line += " " + std::to_string(e.id);
      EXPECT_EQ(e.body, event(e.id).body);
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> namesOf(const RelayState &state) {
  std::vector<std::string> out;
  for (const auto &r : state.registrations)
    out.push_back(nameOf(r));
  return out;
}

std::vector<std::string> idsOf(const RelayState &state) {
  std::vector<std::string> out;
  for (const auto &[id, at] : state.seen)
    out.push_back(id);
  return out;
}

class RelayStateStoreTest : public ::testing::Test {
protected:
  [[nodiscard]] std::string file(const std::string &name = "relay.db") const {
    return (dir_.path() / name).string();
  }
  static std::shared_ptr<RelayStateStore> open(const std::string &path,
                                               relayd::DuplicateWindowOptions ids = {}) {
    auto store = RelayStateStore::open(path, ids);
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }
  static RelayState load(RelayStateStore &store, RelayLoadBounds bounds = {.now = kAt}) {
    auto state = store.load(bounds);
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : RelayState{};
  }
  static void record(RelayStateStore &store, const std::string &id, std::uint64_t eventId,
                     const std::vector<Registration> &takenBy, WallClock::time_point at = kAt) {
    auto ok = store.recordDelivery(id, at, eventId == 0 ? QueuedEvent{} : event(eventId), takenBy);
    EXPECT_TRUE(ok) << ok.error().message();
  }
  [[nodiscard]] std::int64_t rows(const std::string &table) const {
    return rawInt(file(), ("SELECT count(*) FROM " + table).c_str());
  }

  quarn::testing::TempDir dir_;
};

TEST_F(RelayStateStoreTest, WhatIsRecordedComesBackInOrderAfterAReopen) {
  const Registration a = listener("a");
  const Registration b = listener("b", 7);
  const Registration c = listener("c", 0, "fix-7");
  {
    auto store = open(file());
    ASSERT_TRUE(store);
    const RelayState empty = load(*store);
    EXPECT_TRUE(empty.registrations.empty());
    EXPECT_EQ(empty.lastEventId, 0u);
    for (const auto &r : {a, b, c, a})
      ASSERT_TRUE(store->addRegistration(r));
    record(*store, "d1", 1, {a, b});
    record(*store, "d2", 2, {a, c});
    record(*store, "", 3, {b});
    record(*store, "d4", 0, {}); // an ignored delivery: its id alone
    record(*store, "d5", 5, {a, b, c});
    ASSERT_TRUE(store->eventDone(a, 1));
  }
  auto store = open(file());
  ASSERT_TRUE(store);
  const RelayState state = load(*store);
  EXPECT_EQ(namesOf(state), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(state.registrations.size(), 3u);
  EXPECT_EQ(state.registrations[1].issue, 7);
  EXPECT_EQ(state.registrations[2].branch, "fix-7");
  EXPECT_EQ(queuesOf(state), (std::vector<std::string>{"a: 2 5", "b: 1 3 5", "c: 2 5"}));
  EXPECT_EQ(idsOf(state), (std::vector<std::string>{"d1", "d2", "d4", "d5"}));
  EXPECT_EQ(state.seen.front().second, kAt);
  EXPECT_EQ(state.lastEventId, 5u);
}

// An event is kept while anyone waits for it; the last one done with it, or
// the removal of the last registration waiting for it, forgets it.
TEST_F(RelayStateStoreTest, EventsNoOneWaitsForAreForgotten) {
  const Registration a = listener("a");
  const Registration b = listener("b");
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addRegistration(a));
  ASSERT_TRUE(store->addRegistration(b));
  record(*store, "d1", 1, {a, b});
  record(*store, "d2", 2, {a});
  record(*store, "d3", 3, {b});
  // Taken by no registration that stands: nothing kept but the id.
  record(*store, "d4", 4, {listener("gone")});
  EXPECT_EQ(rows("events"), 3);
  EXPECT_EQ(rows("waiting"), 4);

  ASSERT_TRUE(store->eventDone(a, 1));
  EXPECT_EQ(rows("events WHERE id = 1"), 1) << "b still waits for it";
  ASSERT_TRUE(store->eventDone(b, 1));
  EXPECT_EQ(rows("events WHERE id = 1"), 0);
  ASSERT_TRUE(store->eventDone(b, 1)) << "done twice";
  ASSERT_TRUE(store->eventDone(listener("gone"), 2)) << "a registration that does not stand";
  EXPECT_EQ(rows("events"), 2);

  record(*store, "d5", 5, {a, b});
  ASSERT_TRUE(store->removeRegistration(a));
  EXPECT_EQ(rows("events WHERE id = 2"), 0) << "only a waited for it";
  EXPECT_EQ(rows("events WHERE id = 5"), 1) << "b waits for it too";
  EXPECT_EQ(rows("waiting WHERE registration NOT IN (SELECT id FROM registrations)"), 0);
  EXPECT_EQ(rows("registrations"), 1);
  ASSERT_TRUE(store->removeRegistration(a)) << "removed twice";
  ASSERT_TRUE(store->removeRegistration(b));
  EXPECT_EQ(rows("events"), 0);
  EXPECT_EQ(rows("waiting"), 0);
  EXPECT_EQ(rows("seen"), 5);

  // A registration made again after its removal comes last, with nothing waiting.
  ASSERT_TRUE(store->addRegistration(listener("c")));
  ASSERT_TRUE(store->addRegistration(a));
  const RelayState state = load(*store);
  EXPECT_EQ(namesOf(state), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(state.waiting.empty());
}

// A load reads the first registrations, the newest events of each and the
// newest ids, and forgets the rest in the file: a later load with wider
// bounds does not bring back what the relay never had.
TEST_F(RelayStateStoreTest, ALoadStaysWithinItsBoundsAndForgetsTheRest) {
  const std::vector<Registration> all = {listener("a"), listener("b"), listener("c")};
  {
    auto store = open(file());
    ASSERT_TRUE(store);
    for (const auto &r : all)
      ASSERT_TRUE(store->addRegistration(r));
    for (std::uint64_t id = 1; id <= 5; ++id)
      record(*store, "d" + std::to_string(id), id, all);
    record(*store, "d6", 6, {all[0]});
    const RelayState state =
        load(*store, {.registrations = 2, .eventsPerRegistration = 3, .ids = 4, .now = kAt});
    EXPECT_EQ(namesOf(state), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queuesOf(state), (std::vector<std::string>{"a: 4 5 6", "b: 3 4 5"}));
    EXPECT_EQ(idsOf(state), (std::vector<std::string>{"d3", "d4", "d5", "d6"}));
    EXPECT_EQ(state.lastEventId, 6u);
  }
  EXPECT_EQ(rows("registrations"), 2);
  EXPECT_EQ(rows("waiting"), 6);
  EXPECT_EQ(rows("events"), 4) << "events 1 and 2 were waited for by none left";
  EXPECT_EQ(rows("seen"), 4);

  auto store = open(file());
  ASSERT_TRUE(store);
  const RelayState state = load(*store);
  EXPECT_EQ(queuesOf(state), (std::vector<std::string>{"a: 4 5 6", "b: 3 4 5"}));
  EXPECT_EQ(idsOf(state).size(), 4u);
}

// Ids are forgotten as they are written, by age and by count, and a load
// leaves out those seen before its window.
TEST_F(RelayStateStoreTest, TheIdsSeenStayWithinTheirWindow) {
  auto store = open(file(), {.keepFor = 24h, .maxIds = 3});
  ASSERT_TRUE(store);
  for (int i = 1; i <= 5; ++i)
    record(*store, "d" + std::to_string(i), 0, {}, kAt - 50h + std::chrono::minutes(i));
  EXPECT_EQ(rows("seen"), 3) << "beyond the newest three";
  record(*store, "d6", 0, {}, kAt - 25h);
  EXPECT_EQ(rows("seen"), 1) << "the others were seen more than a day before d6";
  record(*store, "d7", 0, {}, kAt - 23h);
  EXPECT_EQ(rows("seen"), 2);
  EXPECT_EQ(idsOf(load(*store, {.now = kAt - 24h})), (std::vector<std::string>{"d6", "d7"}));
  EXPECT_EQ(idsOf(load(*store, {.now = kAt})), (std::vector<std::string>{"d7"}));
  EXPECT_EQ(rows("seen"), 1);
}

// Rows that point at nothing, or hold a value longer than the relay ever
// writes, are forgotten by the load without being read.
TEST_F(RelayStateStoreTest, ALoadForgetsDamagedRowsUnread) {
  const Registration a = listener("a");
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addRegistration(a));
  record(*store, "d1", 1, {a});
  record(*store, "d2", 2, {a});
  const std::string tooLong =
      "CAST(zeroblob(" + std::to_string(kMaxStoredEventBytes + 1) + ") AS TEXT)";
  rawSql(file(), "INSERT INTO events (id, body) VALUES (3, " + tooLong +
                     ");"
                     "INSERT INTO waiting VALUES (1, 3);"
                     "INSERT INTO waiting VALUES (1, 4);"   // no such event
                     "INSERT INTO waiting VALUES (9, 2);"); // no such registration
  const RelayState state = load(*store);
  EXPECT_EQ(queuesOf(state), (std::vector<std::string>{"a: 1 2"}));
  EXPECT_EQ(state.lastEventId, 2u);
  EXPECT_EQ(rows("events"), 2);
  EXPECT_EQ(rows("waiting"), 2);
}

TEST_F(RelayStateStoreTest, RefusesFilesThatAreNotItsOwnNamingThem) {
  const std::string dispatcherFile = file("dispatcher.db");
  rawSql(dispatcherFile, "PRAGMA application_id=1903324787; CREATE TABLE slots (slot TEXT);");

  // A relay's file with `events` events waiting, closed.
  const auto relayFile = [&](const std::string &name, std::uint64_t events) {
    auto store = open(file(name));
    EXPECT_TRUE(store && store->addRegistration(listener("a")));
    for (std::uint64_t id = 1; store && id <= events; ++id)
      record(*store, "d" + std::to_string(id), id, {listener("a")});
    return file(name);
  };
  const std::string newer = relayFile("newer.db", 1);
  const std::string damaged = relayFile("damaged.db", 200);
  rawSql(newer, "PRAGMA user_version=" + std::to_string(kRelayStateSchemaVersion + 1));
  {
    // Scribble over an inner page, leaving the header alone.
    ASSERT_GT(fs::file_size(damaged), 4096u * 5);
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4096 * 3);
    f << std::string(4096, '\x5a');
  }
  const std::string inUse = file("in-use.db");
  auto holder = open(inUse);
  ASSERT_TRUE(holder);

  const struct {
    std::string path;
    std::string message; // the start of the error
  } cases[] = {
      {dispatcherFile, "state file " + dispatcherFile +
                           " is not a quarn state database (a SQLite database with "
                           "application_id 0x71726e73)"},
      {newer, "state file " + newer + " has schema version " +
                  std::to_string(kRelayStateSchemaVersion + 1) + ", newer than this quarn's " +
                  std::to_string(kRelayStateSchemaVersion)},
      {damaged, "state file " + damaged + " is damaged: "},
      {inUse, "state file " + inUse + " is in use"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = readBytes(c.path);
    auto store = RelayStateStore::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with(c.message)) << store.error().message();
    EXPECT_EQ(readBytes(c.path), before) << "the file was changed";
  }
  EXPECT_TRUE(holder->addRegistration(listener("b"))) << "the holder lost its file";
}

} // namespace
} // namespace state_store_test
} // namespace quarn::relayservice
