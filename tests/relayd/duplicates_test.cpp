/*
 * Checks the window that tells a repeated delivery id from a new one. Times are passed in by the
 * caller, so a day goes by without waiting and its edge can be hit to the second. One call both
 * asks and notes: seenBefore answers false for a non-empty id it does not hold and remembers it
 * from then on, so the order of calls in each test decides the answers.
 */
#include "relayd/duplicates.hpp"

#include <gtest/gtest.h>

namespace quarn::relayd {
namespace {

using namespace std::chrono_literals;
using WallClock = DuplicateWindow::WallClock;

const WallClock::time_point kStart = WallClock::time_point(1'800'000'000s);

TEST(DuplicateWindow, AnIdIsADuplicateForADay) {
  DuplicateWindow window;
  EXPECT_FALSE(window.seenBefore("a", kStart));
  EXPECT_TRUE(window.seenBefore("a", kStart + 1s));
  EXPECT_FALSE(window.seenBefore("b", kStart + 1h));
  // Seeing it again does not move it: a day after the first time it is new.
  EXPECT_TRUE(window.seenBefore("a", kStart + 24h - 1s));
  EXPECT_FALSE(window.seenBefore("a", kStart + 24h));
  // "b" was noted at one hour, so here it is 23 hours old and still a duplicate; at 25 hours its
  // day is exactly over.
  EXPECT_TRUE(window.seenBefore("b", kStart + 24h));
  EXPECT_FALSE(window.seenBefore("b", kStart + 25h));
  // A delivery without an id is never taken for a duplicate.
  EXPECT_FALSE(window.seenBefore("", kStart));
  EXPECT_FALSE(window.seenBefore("", kStart));
}

TEST(DuplicateWindow, TheOldestIdIsForgottenFirstWhenFull) {
  DuplicateWindow window({.keepFor = 24h, .maxIds = 3});
  for (const char *id : {"1", "2", "3", "4"})
    EXPECT_FALSE(window.seenBefore(id, kStart));
  EXPECT_EQ(window.size(), 3u);
  EXPECT_TRUE(window.seenBefore("2", kStart));
  EXPECT_TRUE(window.seenBefore("4", kStart));
  EXPECT_FALSE(window.seenBefore("1", kStart)); // forgotten; now noted, "2" goes
  EXPECT_FALSE(window.seenBefore("2", kStart));
}

TEST(DuplicateWindow, EntriesRestoredKeepTheirTimes) {
  DuplicateWindow first;
  EXPECT_FALSE(first.seenBefore("old", kStart));
  EXPECT_FALSE(first.seenBefore("new", kStart + 12h));
  DuplicateWindow second;
  for (auto &[id, seen] : first.entries())
    second.restore(id, seen);
  EXPECT_TRUE(second.seenBefore("new", kStart + 24h));
  // This call also notes "old" anew at 24 hours, which is why it stands after "new" below.
  EXPECT_FALSE(second.seenBefore("old", kStart + 24h));
  const auto kept = second.entries();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, "new");
  EXPECT_EQ(kept[1].first, "old");
}

} // namespace
} // namespace quarn::relayd
