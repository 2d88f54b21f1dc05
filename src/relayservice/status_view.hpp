// The terminal view of `relay status`: a head of the relay's version, start
// and counters, its registrations, and its last deliveries.
#pragma once

#include <cstddef>
#include <string>

#include "relayd/relay.hpp"

namespace quarn::relayservice {

struct RelayStatusViewOptions {
  bool color = false;                  // ANSI colours for headings, outcomes and failures
  std::size_t width = 80;              // the lines end here
  relayd::WallClock::time_point now{}; // ages are counted up to it
};

// How many of the last deliveries the view shows (--json shows all).
inline constexpr std::size_t kDeliveriesShown = 10;

// The head: "version V  started T (AGE ago)  waiting N", then the counters
// as "name N" items, those of Forgejo's deliveries and then those of the
// listeners', as many to a line as the width takes. Then REPO FOR
// WAITING DELIVERED FAILED URL ERROR (FOR is "#12", a branch, both, or
// "all"; DELIVERED and FAILED are ages; a failure later than the last
// delivery is shown red) or "No registrations.", and AGE EVENT OUTCOME
// LISTENERS ID DETAIL for the newest kDeliveriesShown deliveries (or "No
// deliveries yet."). Every text from the relay is shown through
// displayText; URL and ERROR, and ID and DETAIL, share what is left of the
// width, each cut with "…".
[[nodiscard]] std::string renderRelayStatus(const relayd::RelayStatus &status,
                                            const RelayStatusViewOptions &options);

} // namespace quarn::relayservice
