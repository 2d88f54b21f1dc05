/*
 * Draws a StatusSnapshot as text: a table of slots, a blank line, then a table of the queue or a
 * line saying it is empty. renderStatus takes each state from slotStateName and counts ages
 * against the snapshot's own now, so a local clock that differs from the dispatcher's does not
 * distort them.
 */
#include "status/status_view.hpp"

#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"
#include "reporting/table.hpp"

namespace quarn::dispatcher {
namespace {

// Yellow for busy, red for down, and green for anything else.
std::string_view stateColor(std::string_view state) {
  if (state == "busy") return "\x1b[33m";
  if (state == "down") return "\x1b[31m";
  return "\x1b[32m";
}

// A login is short; anything longer is cut rather than widen the table.
std::string userText(std::string_view user) {
  // displayText comes first, so the limit applies to the text as it will be shown.
  return reporting::cutToCharacters(displayText(user), 24);
}

std::string issueText(std::int64_t issue) { return fmt::format("#{}", issue); }

std::string ageSince(WallClock::time_point then, WallClock::time_point now) {
  // Rounds down: 59.9 seconds count as 59.
  return formatAge(std::chrono::floor<std::chrono::seconds>(now - then));
}

} // namespace

std::string renderStatus(const StatusSnapshot &status, const StatusViewOptions &options) {
  reporting::Table slots({"SLOT", "STATE", "ISSUE", "SINCE", "USER", "TITLE", "INTENT"}, 5,
                         options.color);
  for (const SlotStatus &slot : status.slots) {
    const std::string_view state = slotStateName(slot);
    if (slot.assignment) {
      const SlotAssignment &a = *slot.assignment;
      slots.add({displayText(slot.name), std::string(state), issueText(a.issue),
                 ageSince(a.assignedAt, status.now), userText(a.user), displayText(a.title),
                 displayText(a.intent)},
                {{}, stateColor(state)});
    } else {
      // Keeps seven cells, as in the busy row, to match the headings.
      slots.add({displayText(slot.name), std::string(state), "-", "-", "-", "", ""},
                {{}, stateColor(state)});
    }
  }
  std::string out = slots.render(options.width);
  out += '\n';
  // Returns early, so no headings are drawn without rows.
  if (status.queue.empty()) return out + "No queued requests.\n";
  reporting::Table queue({"#", "ISSUE", "WAITING", "USER", "INTENT"}, 4, options.color);
  std::size_t position = 0;
  for (const queuedWork &work : status.queue) {
    queue.add({fmt::format("{}", ++position), issueText(work.evt.issue),
               ageSince(work.queuedAt, status.now), userText(work.evt.user),
               displayText(work.intent)});
  }
  return out + queue.render(options.width);
}

} // namespace quarn::dispatcher
