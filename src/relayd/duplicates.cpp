/*
 * Remembers ids in a set for look-up and in a queue, oldest first, for forgetting, and changes
 * both together.
 */
#include "relayd/duplicates.hpp"

namespace quarn::relayd {

DuplicateWindow::DuplicateWindow(DuplicateWindowOptions options) : options_(options) {}

void DuplicateWindow::forgetOld(WallClock::time_point now) {
  // Only the front is tested, so ids have to be noted in order of time, restored ones included.
  // With keepFor 24 h, an id seen at 10:00 is forgotten from 10:00 the next day.
  while (!order_.empty() &&
         (order_.front().second + options_.keepFor <= now || order_.size() > options_.maxIds)) {
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
}

void DuplicateWindow::note(std::string id, WallClock::time_point seen) {
  // A repeated id keeps its first time, so repeats do not lengthen its stay; with maxIds 0 nothing
  // is noted.
  if (options_.maxIds == 0 || !ids_.insert(id).second) return;
  order_.emplace_back(std::move(id), seen);
  while (order_.size() > options_.maxIds) {
    ids_.erase(order_.front().first);
    order_.pop_front();
  }
}

bool DuplicateWindow::seenBefore(std::string_view id, WallClock::time_point now) {
  forgetOld(now);
  if (id.empty()) return false;
  std::string key(id);
  if (ids_.contains(key)) return true;
  note(std::move(key), now);
  return false;
}

bool DuplicateWindow::contains(std::string_view id, WallClock::time_point now) {
  forgetOld(now);
  return !id.empty() && ids_.contains(std::string(id));
}

std::vector<std::pair<std::string, DuplicateWindow::WallClock::time_point>>
DuplicateWindow::entries() const {
  return {order_.begin(), order_.end()};
}

void DuplicateWindow::restore(std::string id, WallClock::time_point seen) {
  if (!id.empty()) note(std::move(id), seen);
}

} // namespace quarn::relayd
