// The delivery ids seen lately, so that a delivery Forgejo sends twice (or
// a replay of one) is delivered once. Not thread-safe: its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn::relayd {

struct DuplicateWindowOptions {
  std::chrono::seconds keepFor{24 * 60 * 60}; // an id is forgotten after this
  std::size_t maxIds = 100'000;               // beyond this the oldest is forgotten first
};

class DuplicateWindow {
public:
  using WallClock = std::chrono::system_clock;

  explicit DuplicateWindow(DuplicateWindowOptions options = {});

  // True when the id was seen within the window (a duplicate); otherwise
  // notes it as seen at `now` and returns false. An empty id is never a
  // duplicate and is not noted.
  [[nodiscard]] bool seenBefore(std::string_view id, WallClock::time_point now);

  // True when the id was seen within the window, without noting it; an
  // empty id never was.
  [[nodiscard]] bool contains(std::string_view id, WallClock::time_point now);
  // Notes the id as seen at `seen` (an empty one is not noted).
  void remember(std::string id, WallClock::time_point seen) { restore(std::move(id), seen); }

  // The ids noted, oldest first, with when each was seen (to keep them
  // across a restart), and noting them again.
  [[nodiscard]] std::vector<std::pair<std::string, WallClock::time_point>> entries() const;
  void restore(std::string id, WallClock::time_point seen);
  [[nodiscard]] std::size_t size() const { return order_.size(); }

private:
  void forgetOld(WallClock::time_point now);
  void note(std::string id, WallClock::time_point seen);

  DuplicateWindowOptions options_;
  std::deque<std::pair<std::string, WallClock::time_point>> order_; // oldest first
  std::unordered_set<std::string> ids_;
};

} // namespace quarn::relayd
