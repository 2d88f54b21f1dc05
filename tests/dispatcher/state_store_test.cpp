// The dispatcher's state file: what goes in comes back, one transaction per
// change list, and files that are not ours, damaged, newer or in use are
// refused without a byte of them changed.
#include "dispatcher/state_store.hpp"
#include "status/status_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "proc/process.hpp"
#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quarn::dispatcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quarn::testing::rawInt;
using quarn::testing::rawSql;
using quarn::testing::readBytes;

constexpr char kChildStateFile[] = "QUARN_TEST_STATE_FILE";

// This process's environment, with the state file a child test opens.
std::vector<std::string> withStateFile(const std::string &path) {
  auto env = proc::environmentWithout({kChildStateFile});
  env.push_back(std::string(kChildStateFile) + "=" + path);
  return env;
}

// Run only by the in-use test, as a process of its own: opens the file it
// is given and prints the outcome.
TEST(StateStoreChild, DISABLED_OpensTheFileOfTheEnvironment) {
  const char *path = std::getenv(kChildStateFile);
  ASSERT_NE(path, nullptr);
  auto store = StateStore::open(path);
  std::cout << "\nopen: " << (store ? "opened" : store.error().message()) << "\n" << std::flush;
}

const WallClock::time_point kAt = WallClock::time_point(1'765'000'000'123'456us);

BusySlot assignment(const std::string &slot, std::int64_t issue) {
  return {.slot = slot,
          .assignment = {.issue = issue,
                         .repo = "zembrook/quarn",
                         .title = "Issue " + std::to_string(issue),
                         .user = "ada",
                         .intent = "fix it; DROP TABLE slots; --",
                         .assignedAt = kAt + std::chrono::seconds(issue)}};
}

queuedWork request(std::int64_t position, std::int64_t issue, const std::string &intent = "go") {
  return {.evt = {.event = "issue_comment",
                  .repo = "zembrook/quarn",
                  .issue = issue,
                  .comment = "/claude \"" + std::to_string(issue) + "\""},
          .intent = intent,
          .queuedAt = kAt + std::chrono::milliseconds(issue),
          .position = position};
}

StateChange assign(const BusySlot &a) {
  return {.kind = StateChange::Kind::assign, .slot = a.slot, .assignment = a.assignment};
}
StateChange release(const std::string &slot) {
  return {.kind = StateChange::Kind::release, .slot = slot};
}
StateChange queuePut(const queuedWork &r) {
  return {.kind = StateChange::Kind::queuePut, .request = r};
}
StateChange queueRemove(std::int64_t issue) {
  return {.kind = StateChange::Kind::queueRemove, .repo = "zembrook/quarn", .issue = issue};
}

// What the file holds, in a form gtest prints: slot=issue/intent@time for
// the slots, position:issue/intent for the queue.
std::vector<std::string> slotsOf(const StoredState &state) {
  std::vector<std::string> out;
  for (const auto &[slot, s] : state.slots) {
    out.push_back(slot + "=" + s.repo + "#" + std::to_string(s.issue) + "/" + s.title + "/" +
                  s.user + "/" + s.intent + "@" +
                  std::to_string(s.assignedAt.time_since_epoch().count()));
  }
  return out;
}
std::vector<std::string> queueOf(const StoredState &state) {
  std::vector<std::string> out;
  for (const auto &r : state.queue) {
    out.push_back(std::to_string(r.position) + ":" + r.evt.repo + "#" +
                  std::to_string(r.evt.issue) + "/" + r.intent);
  }
  return out;
}

class StateStoreTest : public ::testing::Test {
protected:
  [[nodiscard]] std::string file(const std::string &name = "dispatcher.db") const {
    return (dir_.path() / name).string();
  }
  std::unique_ptr<StateStore> open(const std::string &path) {
    auto store = StateStore::open(path);
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  static StoredState load(StateStore &store) {
    auto state = store.load();
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : StoredState{};
  }
  // A state file as a dispatcher leaves it, closed.
  std::string realStateFile(const std::string &name, int requests) {
    const std::string path = file(name);
    auto store = open(path);
    std::vector<StateChange> changes = {assign(assignment("quarn-slot-1", 7))};
    for (int i = 1; i <= requests; ++i)
      changes.push_back(queuePut(request(i, 100 + i, std::string(300, 'x'))));
    EXPECT_TRUE(store->apply(changes));
    return path;
  }

  quarn::testing::TempDir dir_;
};

TEST_F(StateStoreTest, ChangesComeBackInOrder) {
  auto store = open(file());
  ASSERT_TRUE(store);
  EXPECT_TRUE(load(*store).slots.empty());
  EXPECT_TRUE(load(*store).queue.empty());

  ASSERT_TRUE(
      store->apply({assign(assignment("quarn-slot-1", 42)), assign(assignment("quarn-slot-2", 43)),
                    queuePut(request(1, 50)), queuePut(request(2, 51)), queuePut(request(3, 52))}));
  // An update in place keeps the place; a later assign replaces the slot's work.
  ASSERT_TRUE(
      store->apply({queuePut(request(2, 51, "again")), assign(assignment("quarn-slot-2", 44))}));
  auto state = load(*store);
  EXPECT_EQ(slotsOf(state), (std::vector<std::string>{
                                "quarn-slot-1=zembrook/quarn#42/Issue 42/ada/fix it; DROP TABLE "
                                "slots; --@" +
                                    std::to_string((kAt + 42s).time_since_epoch().count()),
                                "quarn-slot-2=zembrook/quarn#44/Issue 44/ada/fix it; DROP TABLE "
                                "slots; --@" +
                                    std::to_string((kAt + 44s).time_since_epoch().count()),
                            }));
  EXPECT_EQ(queueOf(state),
            (std::vector<std::string>{"1:zembrook/quarn#50/go", "2:zembrook/quarn#51/again",
                                      "3:zembrook/quarn#52/go"}));
  ASSERT_EQ(state.queue.size(), 3u);
  EXPECT_EQ(state.queue[1].evt.comment, request(2, 51).evt.comment);
  EXPECT_EQ(state.queue[1].evt.title, "");
  EXPECT_EQ(state.queue[2].queuedAt, request(3, 52).queuedAt);

  // The drain takes the oldest, its hand-over fails and it goes back in
  // front; a release frees the slot.
  ASSERT_TRUE(store->apply({queueRemove(50)}));
  ASSERT_TRUE(store->apply({queuePut(request(0, 50))}));
  ASSERT_TRUE(store->apply({release("quarn-slot-1"), queueRemove(52)}));
  state = load(*store);
  EXPECT_EQ(slotsOf(state).size(), 1u);
  EXPECT_EQ(state.slots.at(0).slot, "quarn-slot-2");
  EXPECT_EQ(queueOf(state),
            (std::vector<std::string>{"0:zembrook/quarn#50/go", "2:zembrook/quarn#51/again"}));
  // A put-back given a smaller position while the entry is still in the
  // file moves it to the front.
  ASSERT_TRUE(store->apply({queuePut(request(-1, 51, "again"))}));
  EXPECT_EQ(queueOf(load(*store)),
            (std::vector<std::string>{"-1:zembrook/quarn#51/again", "0:zembrook/quarn#50/go"}));
}

// One change list is one transaction: when one change fails, none of the
// list is kept, and the store goes on working.
TEST_F(StateStoreTest, AFailingChangeKeepsNoneOfItsList) {
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply({queuePut(request(1, 50))}));
  // Position 1 is taken by another issue.
  auto failed = store->apply({assign(assignment("quarn-slot-1", 42)), queuePut(request(1, 51))});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing state: UNIQUE constraint failed: queue.position");
  auto state = load(*store);
  EXPECT_TRUE(state.slots.empty());
  EXPECT_EQ(queueOf(state), (std::vector<std::string>{"1:zembrook/quarn#50/go"}));
  EXPECT_TRUE(store->apply({queuePut(request(2, 51))}));
  EXPECT_EQ(load(*store).queue.size(), 2u);
}

TEST_F(StateStoreTest, ReplaceAllAndReopenKeepTheState) {
  {
    auto store = open(file());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply({assign(assignment("quarn-slot-1", 42)), queuePut(request(1, 50))}));
    ASSERT_TRUE(store->replaceAll(
        {.slots = {assignment("quarn-slot-3", 9)}, .queue = {request(5, 60), request(4, 61)}}));
  }
  auto store = open(file());
  ASSERT_TRUE(store);
  auto state = load(*store);
  EXPECT_EQ(state.slots.size(), 1u);
  EXPECT_EQ(state.slots.at(0).slot, "quarn-slot-3");
  EXPECT_EQ(state.slots.at(0).assignment.assignedAt, kAt + 9s);
  EXPECT_EQ(queueOf(state),
            (std::vector<std::string>{"4:zembrook/quarn#61/go", "5:zembrook/quarn#60/go"}));
  store.reset();
  EXPECT_EQ(rawInt(file(), "PRAGMA user_version"), kStateSchemaVersion);
  EXPECT_EQ(rawInt(file(), "PRAGMA application_id"), kStateApplicationId);
  const std::string header = readBytes(file()).substr(0, 20);
  EXPECT_EQ(header.substr(18, 2), std::string("\x02\x02")) << "not in WAL mode";
}

// What the README tells: `sqlite3 FILE ".backup COPY"` while the dispatcher
// runs gives a state file with everything committed.
TEST_F(StateStoreTest, AStateFileInUseCanBeBackedUp) {
  if (!proc::runProcess({.argv = {"sqlite3", "-version"}})) {
    GTEST_SKIP() << "no sqlite3 shell here";
  }
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply({assign(assignment("quarn-slot-1", 42)), queuePut(request(1, 50))}));
  auto backup = proc::runProcess({.argv = {"sqlite3", file(), ".backup " + file("backup.db")}});
  ASSERT_TRUE(backup && backup->success()) << (backup ? backup->err : backup.error().message());
  EXPECT_TRUE(store->apply({queueRemove(50)}));
  auto copy = open(file("backup.db"));
  ASSERT_TRUE(copy);
  auto state = load(*copy);
  EXPECT_EQ(slotsOf(state).size(), 1u);
  EXPECT_EQ(queueOf(state), (std::vector<std::string>{"1:zembrook/quarn#50/go"}));
}

TEST_F(StateStoreTest, RefusesFilesThatAreNotItsOwnAndLeavesThemAsTheyWere) {
  const std::string random = file("random.db");
  std::string noise(20000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(random, std::ios::binary) << noise;

  const std::string real = realStateFile("real.db", 200);
  const std::string truncated = file("truncated.db");
  {
    const std::string bytes = readBytes(real);
    ASSERT_GT(bytes.size(), 16384u);
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }

  const std::string foreign = file("foreign.db");
  rawSql(foreign, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                  "INSERT INTO notes (body) VALUES ('keep me');");

  const std::string newer = realStateFile("newer.db", 1);
  rawSql(newer, "PRAGMA user_version=" + std::to_string(kStateSchemaVersion + 1));

  const std::string damaged = realStateFile("damaged.db", 200);
  {
    // Scribble over an inner page, leaving the header alone.
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4096 * 3);
    f << std::string(4096, '\x5a');
  }

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {random, "state file " + random + " is not a quarn state database: file is not a database"},
      {truncated, "state file " + truncated + " is damaged: database disk image is malformed"},
      {foreign, "state file " + foreign +
                    " is not a quarn state database (a SQLite database with application_id "
                    "0x00000000)"},
      {newer, "state file " + newer + " has schema version " +
                  std::to_string(kStateSchemaVersion + 1) + ", newer than this quarn's " +
                  std::to_string(kStateSchemaVersion)},
      {damaged, "state file " + damaged + " is damaged: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = readBytes(c.path);
    auto store = StateStore::open(c.path);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().message().starts_with(c.message)) << store.error().message();
    EXPECT_EQ(readBytes(c.path), before) << "the file was changed";
    EXPECT_FALSE(fs::exists(c.path + "-wal"));
    EXPECT_FALSE(fs::exists(c.path + "-shm"));
    EXPECT_FALSE(fs::exists(c.path + "-journal"));
  }
  EXPECT_EQ(rawInt(foreign, "SELECT count(*) FROM notes"), 1);
}

TEST_F(StateStoreTest, AFileThatCannotBeOpenedIsNamed) {
  const std::string path = file("missing/dir/dispatcher.db");
  auto store = StateStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "opening state file " + path + ": its lock file " + path +
                                         ".lock: No such file or directory");
}

TEST_F(StateStoreTest, AnEmptyFileBecomesAStateFile) {
  std::ofstream(file()) << "";
  auto store = open(file());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->apply({queuePut(request(1, 50))}));
}

// Version 1 is the first schema, so the only older file is one marked as
// ours at version 0, before any table: it is brought up to date. A
// migration that fails is one transaction that leaves the file unchanged.
TEST_F(StateStoreTest, AnOlderSchemaIsMigratedInOneTransaction) {
  const std::string old = file("old.db");
  rawSql(old, "PRAGMA application_id=" + std::to_string(kStateApplicationId));
  ASSERT_EQ(rawInt(old, "PRAGMA user_version"), 0);
  {
    auto store = open(old);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->apply({queuePut(request(1, 50))}));
  }
  EXPECT_EQ(rawInt(old, "PRAGMA user_version"), kStateSchemaVersion);
  EXPECT_EQ(rawInt(old, "SELECT count(*) FROM queue"), 1);

  const std::string clash = file("clash.db");
  rawSql(clash, "PRAGMA application_id=" + std::to_string(kStateApplicationId) +
                    "; CREATE TABLE queue (x);");
  const std::string before = readBytes(clash);
  auto store = StateStore::open(clash);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(),
            "migrating state file " + clash + ": table queue already exists");
  EXPECT_EQ(readBytes(clash), before);
  EXPECT_EQ(rawInt(clash, "SELECT count(*) FROM sqlite_schema WHERE name = 'slots'"), 0);
}

TEST_F(StateStoreTest, ASecondOpenOfTheFileFailsAsInUse) {
  auto first = open(file());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->apply({assign(assignment("quarn-slot-1", 42))}));

  auto second = StateStore::open(file());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "state file " + file() + " is in use");

  // Another process: this test binary again, running only the test below.
  auto child = proc::runProcess(
      {.argv = {::testing::internal::GetArgvs().at(0),
                "--gtest_filter=StateStoreChild.DISABLED_OpensTheFileOfTheEnvironment",
                "--gtest_also_run_disabled_tests"},
       .env = withStateFile(file())});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_NE(child->out.find("\nopen: state file " + file() + " is in use\n"), std::string::npos)
      << child->out << child->err;

  // The first store kept its lock and its data through both tries.
  EXPECT_TRUE(first->apply({queuePut(request(1, 50))}));
  EXPECT_EQ(load(*first).slots.size(), 1u);
  first.reset();
  auto again = open(file());
  ASSERT_TRUE(again);
  EXPECT_EQ(load(*again).queue.size(), 1u);
}

// Writes `path` until the disk is full; returns the bytes written.
std::size_t fillDisk(const std::string &path) {
  std::ofstream out(path, std::ios::binary);
  const std::string page(4096, '.');
  std::size_t filled = 0;
  while (out.write(page.data(), static_cast<std::streamsize>(page.size())) && out.flush())
    filled += page.size();
  return filled;
}

// Run by the full-disk test in a mount namespace of its own, where the
// directory of the state file is a 1 MiB tmpfs. A full disk fails the
// write with SQLite's reason and keeps the last committed state; once there
// is space, writing everything works and the file reads back whole.
TEST(StateStoreChild, DISABLED_FullDisk) {
  const char *path = std::getenv(kChildStateFile);
  ASSERT_NE(path, nullptr);
  const std::string filler = fs::path(path).parent_path() / "filler";
  auto store = StateStore::open(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->apply({assign(assignment("quarn-slot-1", 42)), queuePut(request(1, 50))}));
  ASSERT_GT(fillDisk(filler), 0u);

  StoredState big{.slots = {assignment("quarn-slot-1", 42), assignment("quarn-slot-2", 43)},
                  .queue = {}};
  for (int i = 1; i <= 100; ++i)
    big.queue.push_back(request(i, 100 + i, std::string(2000, 'y')));
  auto failed = (*store)->replaceAll(big);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing state: database or disk is full");
  auto kept = (*store)->load();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->slots.size(), 1u);
  EXPECT_EQ(queueOf(*kept), (std::vector<std::string>{"1:zembrook/quarn#50/go"}));

  ASSERT_TRUE(fs::remove(filler));
  auto written = (*store)->replaceAll(big);
  ASSERT_TRUE(written) << written.error().message();
  store->reset();
  auto reopened = StateStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto state = (*reopened)->load();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->slots.size(), 2u);
  ASSERT_EQ(state->queue.size(), 100u);
  EXPECT_EQ(state->queue.back().intent, std::string(2000, 'y'));
}

TEST_F(StateStoreTest, AFullDiskFailsTheWriteAndTheNextWholeWriteRepairsIt) {
  std::vector<std::string> argv = ::geteuid() == 0
                                      ? std::vector<std::string>{"unshare", "-m"}
                                      : std::vector<std::string>{"unshare", "-r", "-m"};
  argv.insert(
      argv.end(),
      {"sh", "-c", "mount -t tmpfs -o size=1m,mode=700 tmpfs \"$0\" || exit 77; exec \"$@\"",
       dir_.path().string(), ::testing::internal::GetArgvs().at(0),
       "--gtest_filter=StateStoreChild.DISABLED_FullDisk", "--gtest_also_run_disabled_tests"});
  auto child = proc::runProcess({.argv = argv, .env = withStateFile(file())});
  if (!child || child->exitCode == 77) {
    GTEST_SKIP() << "no small file system can be mounted here: "
                 << (child ? child->err : child.error().message());
  }
  EXPECT_TRUE(child->success()) << child->out << child->err;
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test."), std::string::npos) << child->out;
}

mode_t modeOf(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The file, its lock and SQLite's files beside it are the user's alone.
TEST_F(StateStoreTest, EveryFileIsMadeForItsOwnerOnly) {
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply({queuePut(request(1, 50))}));
  for (const std::string &path : {file(), file() + "-wal", file() + "-shm", file() + ".lock"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(modeOf(path) & 077, 0u) << std::oct << modeOf(path);
  }
}

// What another user could have written or planted is refused before it is
// read, and nothing is made or changed through a link.
TEST_F(StateStoreTest, AFileOrDirectoryOthersCouldWriteIsRefused) {
  const std::string victim = file("victim");
  ASSERT_TRUE(fs::create_directory(victim));
  const std::string elsewhere = victim + "/empty";
  std::ofstream(elsewhere) << "";
  const bool root = ::geteuid() == 0;

  const struct Case {
    std::string name;
    std::function<std::string(const std::string &dir, const std::string &path)> setUp;
    bool needsRoot = false;
  } cases[] = {
      {"directory writable by its group",
       [](const std::string &dir, const std::string &path) {
         ::chmod(dir.c_str(), 0775);
         return "state file " + path + ": its directory " + dir +
                " can be written by others (mode 775)";
       }},
      {"sticky directory writable by all",
       [](const std::string &dir, const std::string &path) {
         ::chmod(dir.c_str(), 01777);
         return "state file " + path + ": its directory " + dir +
                " can be written by others (mode 1777)";
       }},
      {"file writable by its group",
       [](const std::string &, const std::string &path) {
         std::ofstream(path) << "";
         ::chmod(path.c_str(), 0664);
         return "state file " + path + " can be written by others (mode 664)";
       }},
      {"file linked to an empty file elsewhere",
       [&](const std::string &, const std::string &path) {
         fs::create_symlink(elsewhere, path);
         return "state file " + path + " is a symbolic link";
       }},
      {"lock file linked into another directory",
       [&](const std::string &, const std::string &path) {
         fs::create_symlink(victim + "/planted", path + ".lock");
         return "state file " + path + ": its lock file " + path + ".lock is a symbolic link";
       }},
      {"file of another user",
       [](const std::string &, const std::string &path) {
         std::ofstream(path) << "";
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return "state file " + path + " belongs to another user (uid 65534)";
       },
       true},
      {"directory of another user",
       [](const std::string &dir, const std::string &path) {
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return "state file " + path + ": its directory " + dir +
                " belongs to another user (uid 65534)";
       },
       true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue; // only root can give a file away
    const std::string dir = file("case" + std::to_string(++n));
    ASSERT_TRUE(fs::create_directory(dir));
    ::chmod(dir.c_str(), 0700);
    const std::string path = dir + "/dispatcher.db";
    const std::string message = c.setUp(dir, path);
    auto store = StateStore::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), message);
    // What doctor reports: the same for the file and its directory.
    if (auto place = checkStateFilePlace(path); !c.name.starts_with("lock")) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().message(), message);
    }
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_FALSE(fs::exists(path + "-shm"));
  }
  EXPECT_EQ(fs::file_size(elsewhere), 0u) << "a linked file became a database";
  EXPECT_FALSE(fs::exists(victim + "/planted")) << "a linked lock made a file";
}

// Rows are read up to the bounds, and no value longer than
// kMaxStoredValueBytes is read at all: 1,000 queued rows for a queue of 10,
// one of them holding 2 MiB.
TEST_F(StateStoreTest, ALoadReadsNoMoreThanItsBounds) {
  {
    auto store = open(file());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply({assign(assignment("quarn-slot-1", 42))}));
  }
  rawSql(file(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                 "INSERT INTO queue SELECT i, 'zembrook/quarn', 100 + i, '{}', 'go', 0 FROM n;"
                 "UPDATE queue SET intent = zeroblob(2097152) WHERE position = 3;"
                 "INSERT INTO slots VALUES ('quarn-slot-2', 'zembrook/quarn', 43, "
                 "  CAST(zeroblob(2097152) AS TEXT), 'ada', 'go', 0);");
  auto store = open(file());
  ASSERT_TRUE(store);
  auto state = store->load({.slots = 5, .queue = 10});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->queue.size(), 9u);
  EXPECT_EQ(state->queue.back().position, 10);
  ASSERT_EQ(state->slots.size(), 1u);
  EXPECT_EQ(state->slots[0].slot, "quarn-slot-1");
  EXPECT_EQ(state->unread, (std::vector<std::string>{
                               "busy slot row 2: a value longer than 1048576 bytes",
                               "queued request at position 3: a value longer than 1048576 bytes",
                               "990 queued requests after the first 10 (--max-queue)"}));
  // Positions at the very ends are read, and end the scan.
  rawSql(file(), "DELETE FROM queue; INSERT INTO queue VALUES (9223372036854775807, 'r/r', 1, "
                 "'{}', 'go', 0), (-9223372036854775808, 'r/r', 2, '{}', 'go', 0);");
  state = store->load();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(queueOf(*state), (std::vector<std::string>{"-9223372036854775808:r/r#2/go",
                                                       "9223372036854775807:r/r#1/go"}));
}

EventRecord event(int n, std::string kind = "request") {
  return {.time = kAt + std::chrono::seconds(n),
          .kind = std::move(kind),
          .issue = n,
          .repo = "zembrook/quarn",
          .user = "ada",
          .outcome = "queued"};
}

// The event log comes back with its latest events, oldest first; older ones
// leave the file.
TEST_F(StateStoreTest, TheLatestEventsAreKept) {
  auto store = open(file());
  ASSERT_TRUE(store);
  for (int n = 1; n <= 250; ++n)
    ASSERT_TRUE(store->addEvent(event(n)));
  auto state = load(*store);
  ASSERT_EQ(state.events.size(), EventLog::kCapacity);
  EXPECT_EQ(state.events.front().issue, 51);
  EXPECT_EQ(state.events.front().time, kAt + 51s);
  EXPECT_EQ(state.events.back().issue, 250);
  EXPECT_EQ(state.events.back().outcome, "queued");
  EXPECT_EQ(rawInt(file(), "SELECT count(*) FROM events"),
            static_cast<std::int64_t>(EventLog::kCapacity));
  ASSERT_TRUE(store->addEvent(event(251, "rm -rf")));
  state = load(*store);
  EXPECT_EQ(state.events.size(), EventLog::kCapacity - 1);
  EXPECT_EQ(state.unread, (std::vector<std::string>{"1 unreadable events"}));
}

// A queued request's event is stored as the relay's JSON, comment included;
// one whose event does not read comes back marked, with the repository and
// issue of its row, for the table to drop.
TEST_F(StateStoreTest, EventsAreStoredAsJsonAndOnesThatDoNotReadAreMarked) {
  const std::string path = file();
  {
    auto store = open(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->apply({queuePut(request(1, 50)), queuePut(request(2, 51))}));
  }
  EXPECT_EQ(rawInt(path, R"(SELECT count(*) FROM queue WHERE position = 1 AND event = )"
                         R"('{"event":"issue_comment","repo":"zembrook/quarn","issue":50,)"
                         R"("comment":"/claude \"50\""}')"),
            1);
  rawSql(path, "UPDATE queue SET event = '{\"issue\":\"x\"}' WHERE position = 2");
  auto store = open(path);
  ASSERT_TRUE(store);
  const StoredState state = load(*store);
  ASSERT_EQ(state.queue.size(), 2u);
  EXPECT_EQ(state.queue[0].evt.comment, "/claude \"50\"");
  EXPECT_EQ(state.unreadableEvents, (std::set<std::size_t>{1}));
  EXPECT_EQ(queueOf(state),
            (std::vector<std::string>{"1:zembrook/quarn#50/go", "2:zembrook/quarn#51/go"}));
}

// A file of the first schema (no events) keeps its rows and gains the
// event log.
TEST_F(StateStoreTest, AFileOfTheFirstSchemaIsMigrated) {
  const std::string old = file("v1.db");
  rawSql(old, "PRAGMA application_id=" + std::to_string(kStateApplicationId) +
                  "; PRAGMA user_version=1;"
                  "CREATE TABLE slots (slot TEXT PRIMARY KEY NOT NULL, repo TEXT NOT NULL,"
                  "  issue INTEGER NOT NULL, title TEXT NOT NULL, user TEXT NOT NULL,"
                  "  intent TEXT NOT NULL, assigned_at_ns INTEGER NOT NULL);"
                  "CREATE TABLE queue (position INTEGER PRIMARY KEY, repo TEXT NOT NULL,"
                  "  issue INTEGER NOT NULL, event TEXT NOT NULL, intent TEXT NOT NULL,"
                  "  queued_at_ns INTEGER NOT NULL, UNIQUE (repo, issue));"
                  "INSERT INTO queue VALUES (1, 'zembrook/quarn', 50, '{}', 'go', 0);");
  auto store = open(old);
  ASSERT_TRUE(store);
  EXPECT_EQ(queueOf(load(*store)), (std::vector<std::string>{"1:zembrook/quarn#50/go"}));
  EXPECT_TRUE(load(*store).events.empty());
  EXPECT_TRUE(store->addEvent(event(1)));
  store.reset();
  EXPECT_EQ(rawInt(old, "PRAGMA user_version"), 2);
  EXPECT_EQ(rawInt(old, "SELECT count(*) FROM events"), 1);
}

// At a clean exit the log is folded in and removed: the file alone, copied
// as it is, holds everything. A write after it still lands.
TEST_F(StateStoreTest, TheExitCheckpointLeavesEverythingInTheFileAlone) {
  auto store = open(file());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->apply({assign(assignment("quarn-slot-1", 42)), queuePut(request(1, 50))}));
  ASSERT_TRUE(store->addEvent(event(1)));
  ASSERT_TRUE(fs::exists(file() + "-wal"));
  ASSERT_TRUE(store->checkpointAndClose());
  EXPECT_FALSE(fs::exists(file() + "-wal"));
  EXPECT_FALSE(fs::exists(file() + "-shm"));
  fs::copy_file(file(), file("copy.db"));
  {
    auto copy = open(file("copy.db"));
    ASSERT_TRUE(copy);
    auto state = load(*copy);
    EXPECT_EQ(state.slots.size(), 1u);
    EXPECT_EQ(queueOf(state), (std::vector<std::string>{"1:zembrook/quarn#50/go"}));
    EXPECT_EQ(state.events.size(), 1u);
  }
  // Still locked, and a late write opens the file again.
  EXPECT_FALSE(StateStore::open(file()));
  ASSERT_TRUE(store->apply({queueRemove(50)}));
  EXPECT_TRUE(load(*store).queue.empty());
}

} // namespace
} // namespace quarn::dispatcher
