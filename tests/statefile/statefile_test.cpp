// A state file on a made-up schema of notes and their tags: what is written
// comes back after a reopen, an older schema is brought up to date, files
// that are not ours, damaged, newer, in use or linked are refused without a
// byte of them changed, and the exit checkpoint leaves the file alone.
#include "statefile/state_file.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/raw_sqlite.hpp"
#include "support/temp_dir.hpp"

namespace quarn::statefile {
namespace {

namespace fs = std::filesystem;

// Written to the file as SQLite's application_id, by which a state file is told apart from other
// databases.
constexpr std::int32_t kNotesId = 0x6e6f7465; // "note"
constexpr char kCreateNotes[] = "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);";
constexpr char kCreateTags[] = "CREATE TABLE tags (note INTEGER NOT NULL, tag TEXT NOT NULL);";
constexpr char kInsertNote[] = "INSERT INTO notes (body) VALUES (?1)";
constexpr char kInsertTag[] = "INSERT INTO tags (note, tag) VALUES (?1, ?2)";

// The version equals the number of migrations, and each entry lifts the schema by one: a file at
// version 0 runs both, a file at version 1 runs just the second.
Schema notesSchema() {
  return {.applicationId = kNotesId,
          .version = 2,
          .migrations = {kCreateNotes, kCreateTags},
          .statements = {kInsertNote, kInsertTag}};
}

using quarn::testing::rawInt;
using quarn::testing::rawSql;
using quarn::testing::readBytes;

// The body's result is the transaction's result, so a failed prepare or insert reaches the caller
// as an error. The SQL text is the same constant that notesSchema() lists under statements.
Result<void> addNote(StateFile &file, const std::string &body) {
  return file.transaction([&](Connection &db) -> Result<void> {
    QUARN_TRY(insert, db.kept(kInsertNote));
    return insert->bind(1, body).run();
  });
}

// The notes as body/size, oldest first.
std::vector<std::string> notesOf(StateFile &file) {
  // Filled by reference from inside the callback, whose own result carries nothing but success or
  // failure.
  std::vector<std::string> notes;
  auto read = file.withConnection([&](Connection &db) -> Result<void> {
    QUARN_TRY(select, db.prepare("SELECT body FROM notes ORDER BY id"));
    for (;;) {
      // A false row is the end of the result set, not an error; errors leave through the macro.
      QUARN_TRY(row, select.step());
      if (!row) return {};
      // The byte count is added so that a text cut at an embedded NUL would show up.
      notes.push_back(select.text(0) + "/" + std::to_string(select.size(0)));
    }
  });
  EXPECT_TRUE(read) << read.error().message();
  return notes;
}

class StateFileTest : public ::testing::Test {
protected:
  [[nodiscard]] std::string file(const std::string &name = "notes.db") const {
    return (dir_.path() / name).string();
  }
  // Gives null after a failure, which is why the tests assert on the pointer before using it.
  static std::unique_ptr<StateFile> open(const std::string &path, Schema schema = notesSchema()) {
    auto opened = StateFile::open(path, std::move(schema));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  // A closed state file of ours with `notes` notes of 300 bytes.
  std::string notesFile(const std::string &name, int notes) {
    // The handle is local, so the file is closed and its lock released on return, and callers can
    // then alter the file directly.
    const std::string path = file(name);
    auto opened = open(path);
    for (int i = 0; i < notes; ++i)
      EXPECT_TRUE(addNote(*opened, std::string(300, 'n')));
    return path;
  }

  quarn::testing::TempDir dir_;
};

TEST_F(StateFileTest, WhatIsWrittenComesBackAfterAReopen) {
  {
    auto notes = open(file());
    ASSERT_TRUE(notes);
    ASSERT_TRUE(addNote(*notes, "first"));
    // The length is passed because a plain C string would end at the NUL. The 8 bytes come back as
    // "/8".
    ASSERT_TRUE(addNote(*notes, std::string("with\0nul", 8)));
    EXPECT_EQ(notesOf(*notes),
              (std::vector<std::string>{"first/5", std::string("with\0nul/8", 10)}));
  }
  // The first handle went out of scope above; while it lived, this open would fail with "in use".
  auto notes = open(file());
  ASSERT_TRUE(notes);
  EXPECT_EQ(notesOf(*notes), (std::vector<std::string>{"first/5", std::string("with\0nul/8", 10)}));
  // Closed before the raw checks, since readBytes looks at the main file alone and in WAL mode
  // recent pages can still sit in the log.
  notes.reset();
  EXPECT_EQ(rawInt(file(), "PRAGMA application_id"), kNotesId);
  EXPECT_EQ(rawInt(file(), "PRAGMA user_version"), 2);
  // Bytes 18 and 19 of a SQLite header are the write and read format versions, and 2 in both means
  // WAL.
  EXPECT_EQ(readBytes(file()).substr(18, 2), std::string("\x02\x02")) << "not in WAL mode";
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // No permission bit may be set for group or others.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A body that fails, here on a NULL where the table wants text, takes back
// what it wrote before, and the file goes on working.
TEST_F(StateFileTest, AFailingTransactionKeepsNothing) {
  auto notes = open(file());
  ASSERT_TRUE(notes);
  ASSERT_TRUE(addNote(*notes, "kept"));
  auto failed = notes->transaction([&](Connection &db) -> Result<void> {
    QUARN_TRY(insert, db.kept(kInsertNote));
    // This insert succeeds, so there is something to take back when the next one fails.
    if (auto ok = insert->bind(1, "lost").run(); !ok) return ok;
    QUARN_TRY(tag, db.kept(kInsertTag));
    // The row id is that of the note inserted just above, in the same transaction. The NULL breaks
    // the NOT NULL rule on tag.
    return tag->bind(1, db.lastInsertRowid()).bindNull(2).run();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "NOT NULL constraint failed: tags.tag");
  EXPECT_EQ(notesOf(*notes), (std::vector<std::string>{"kept/4"}));
  // Uses the same kept insert again, showing that neither it nor an open transaction is left stuck
  // by the failure.
  EXPECT_TRUE(addNote(*notes, "after"));
  EXPECT_EQ(notesOf(*notes).size(), 2u);
}

// Many threads at once: the file's own lock keeps their transactions apart.
TEST_F(StateFileTest, TransactionsFromManyThreadsDoNotMeet) {
  auto notes = open(file());
  ASSERT_TRUE(notes);
  std::vector<std::thread> writers;
  // Atomic because four threads count into it; 4 threads of 25 notes give the 100 expected below.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!addNote(*notes, "n")) ++failures;
    });
  }
  // The threads use notes and failures by reference, so they are joined before either is read or
  // destroyed.
  for (auto &writer : writers)
    writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(notesOf(*notes).size(), 100u);
}

// Each older version is brought up to date, keeping its rows; a migration
// that fails is one transaction that leaves the file as it was.
TEST_F(StateFileTest, AnOlderSchemaIsMigratedInOneTransaction) {
  // Without this mark the hand-made files would be refused as foreign before any migration ran.
  const std::string mark = "PRAGMA application_id=" + std::to_string(kNotesId) + ";";
  // v0.db has no tables and the default user_version of 0, so both migrations run. v1.db already
  // has notes, so running the first one again would fail.
  const struct {
    std::string name;
    std::string sql;
    std::vector<std::string> notes;
  } olders[] = {
      {"v0.db", mark, {}},
      {"v1.db",
       mark + "PRAGMA user_version=1;" + kCreateNotes + "INSERT INTO notes (body) VALUES ('old');",
       {"old/3"}},
  };
  for (const auto &c : olders) {
    SCOPED_TRACE(c.name);
    rawSql(file(c.name), c.sql);
    {
      auto notes = open(file(c.name));
      ASSERT_TRUE(notes);
      EXPECT_EQ(notesOf(*notes), c.notes);
      // Works just when the tags table exists. In v0.db note 1 does not exist, which is fine
      // because the table declares no foreign key.
      ASSERT_TRUE(notes->transaction([](Connection &db) -> Result<void> {
        QUARN_TRY(tag, db.kept(kInsertTag));
        return tag->bind(1, 1).bind(2, "new").run();
      }));
    }
    // Read after the block above has closed the state file.
    EXPECT_EQ(rawInt(file(c.name), "PRAGMA user_version"), 2);
    EXPECT_EQ(rawInt(file(c.name), "SELECT count(*) FROM tags"), 1);
  }

  const std::string clash = file("clash.db");
  // At version 1 the next step is to create tags, which is already there, so the migration fails
  // on that statement.
  rawSql(clash, mark + "PRAGMA user_version=1; CREATE TABLE tags (x);");
  const std::string before = readBytes(clash);
  auto opened = StateFile::open(clash, notesSchema());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "migrating state file " + clash + ": table tags already exists");
  // The whole file is compared, so even a changed header field would fail the test.
  EXPECT_EQ(readBytes(clash), before);
  EXPECT_EQ(rawInt(clash, "PRAGMA user_version"), 1);
}

TEST_F(StateFileTest, RefusesAFileItCannotTrustAndLeavesItAsItWas) {
  const std::string random = file("random.db");
  // A fixed pattern, the same on each run. Its first byte is 13, so it cannot pass for a SQLite
  // header, which starts with "SQLite format 3".
  std::string noise(20000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(random, std::ios::binary) << noise;

  const std::string foreign = file("foreign.db");
  // A sound database with a table of the right name, but with application_id left at 0: the table
  // name alone does not make it ours.
  rawSql(foreign, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                  "INSERT INTO notes (body) VALUES ('keep me');");

  const std::string newer = notesFile("newer.db", 1);
  rawSql(newer, "PRAGMA user_version=3");

  // 200 notes of 300 bytes are 60,000 bytes of text, well over the five 4096-byte pages required
  // below.
  const std::string damaged = notesFile("damaged.db", 200);
  {
    // Scribble over an inner page, leaving the header alone.
    ASSERT_GT(fs::file_size(damaged), 4096u * 5);
    // Opened for both reading and writing because output alone would truncate the file.
    std::fstream f(damaged, std::ios::binary | std::ios::in | std::ios::out);
    // Offset 12288 is the start of the fourth page when pages are 4096 bytes.
    f.seekp(4096 * 3);
    f << std::string(4096, '\x5a');
  }

  const std::string linked = file("linked.db");
  // The target is a good state file, so the link itself is the reason for the refusal.
  fs::create_symlink(notesFile("target.db", 1), linked);

  const std::string inUse = notesFile("in-use.db", 1);
  // Stays open through the loop below, since its lock is what causes the "in use" error.
  auto holder = open(inUse);
  ASSERT_TRUE(holder);

  const struct {
    std::string path;
    std::string message; // the start of the error
  } cases[] = {
      {random, "state file " + random + " is not a quarn state database: file is not a database"},
      {foreign, "state file " + foreign +
                    " is not a quarn state database (a SQLite database with application_id "
                    "0x00000000)"},
      {newer, "state file " + newer + " has schema version 3, newer than this quarn's 2"},
      {damaged, "state file " + damaged + " is damaged: "},
      {linked, "state file " + linked + " is a symbolic link"},
      {inUse, "state file " + inUse + " is in use"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = readBytes(c.path);
    auto opened = StateFile::open(c.path, notesSchema());
    ASSERT_FALSE(opened);
    // Compared as a prefix because the text after "is damaged: " is left open.
    EXPECT_TRUE(opened.error().message().starts_with(c.message)) << opened.error().message();
    EXPECT_EQ(readBytes(c.path), before) << "the file was changed";
    // The file in use is left out because its holder may rightly have a log beside it.
    if (c.path != inUse) {
      for (const char *beside : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(fs::exists(c.path + beside)) << beside;
    }
  }
  EXPECT_EQ(rawInt(foreign, "SELECT count(*) FROM notes"), 1);
  // The refused open must not have disturbed the handle that was there first.
  EXPECT_EQ(notesOf(*holder).size(), 1u) << "the holder lost its file";
}

// At a clean exit the log is folded in and removed, the lock kept; a later
// write opens the file again.
TEST_F(StateFileTest, CheckpointAndCloseLeavesTheFileAloneAndALateWriteReopens) {
  auto notes = open(file());
  ASSERT_TRUE(notes);
  ASSERT_TRUE(addNote(*notes, "before"));
  // Makes sure that there is a log, so that its absence after the close proves something.
  ASSERT_TRUE(fs::exists(file() + "-wal"));
  ASSERT_TRUE(notes->checkpointAndClose());
  EXPECT_FALSE(fs::exists(file() + "-wal"));
  EXPECT_FALSE(fs::exists(file() + "-shm"));
  EXPECT_EQ(rawInt(file(), "SELECT count(*) FROM notes"), 1);
  // The connection is closed but the lock is not released, so a second owner is still refused. The
  // plain SQLite read above is not stopped by that lock.
  auto second = StateFile::open(file(), notesSchema());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "state file " + file() + " is in use");

  // No explicit reopen is needed: the transaction itself opens the file again, and the checkpoint
  // below then has a new log to fold in.
  ASSERT_TRUE(addNote(*notes, "late"));
  EXPECT_EQ(notesOf(*notes), (std::vector<std::string>{"before/6", "late/4"}));
  ASSERT_TRUE(notes->checkpointAndClose());
  ASSERT_TRUE(notes->checkpointAndClose()) << "a second close is no error";
  EXPECT_EQ(rawInt(file(), "SELECT count(*) FROM notes"), 2);
}

} // namespace
} // namespace quarn::statefile
