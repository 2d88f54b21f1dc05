// The tables of `dispatcher status`: the slots and the queue of a /status
// reply, ages counted on the dispatcher's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/time_text.hpp" // formatAge
#include "status/status_report.hpp"

namespace quarn::dispatcher {

struct StatusViewOptions {
  bool color = false;     // ANSI colours for states and headings
  std::size_t width = 80; // the lines end here
};

// SLOT STATE ISSUE SINCE USER TITLE INTENT (a busy slot's user, title and
// intent), a blank line, then # ISSUE WAITING USER INTENT (or "No queued
// requests."). Every text from the dispatcher is shown through displayText;
// users are cut to 24 columns, and titles and intents share what is left
// of the width (each cut with "…"; a column without room is left out).
// Widths are terminal columns: a wide character takes two.
[[nodiscard]] std::string renderStatus(const StatusSnapshot &status,
                                       const StatusViewOptions &options);

} // namespace quarn::dispatcher
