/*
 * Renders a RelayStatus as terminal text in three blocks: a head with wrapped counters, a table of
 * registrations and a table of the newest deliveries. Each block has a function of its own that
 * takes the status and the shared options, and renderRelayStatus joins the results. Text from the
 * relay passes through displayText before it is laid out. Ages are counted up to options.now, not
 * to a clock read here, so those in one view agree with each other.
 */
#include "relayservice/status_view.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/time_text.hpp"
#include "reporting/table.hpp"

namespace quarn::relayservice {
namespace {

using TimePoint = relayd::WallClock::time_point;

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";

// Applies displayText first and cuts second, so the limit counts characters as they will be shown.
std::string cutText(std::string_view text, std::size_t most) {
  return reporting::cutToCharacters(displayText(text), most);
}

// Rounds down to whole seconds: 2.9 s becomes 2 s. When `then` lies ahead of `now`, rounding down
// moves away from zero, so -0.5 s becomes -1 s.
std::string ageSince(TimePoint then, TimePoint now) {
  return formatAge(std::chrono::floor<std::chrono::seconds>(now - then));
}

std::string ageOrDash(const std::optional<TimePoint> &then, TimePoint now) {
  return then ? ageSince(*then, now) : "-";
}

// The items, two blanks apart, as many to a line as the width takes.
std::string wrapItems(const std::vector<std::string> &items, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  for (const std::string &item : items) {
    // The 2 is the gap before the item. With width 30, items of 11 and 11 bytes fill 24 columns; a
    // third of 9 would reach 35 and starts a new line. An item wider than the line is never split,
    // and because column must be above 0 it causes no empty line before it.
    if (column > 0 && column + 2 + item.size() > width) {
      out += '\n';
      column = 0;
    }
    if (column > 0) {
      out += "  ";
      column += 2;
    }
    out += item;
    column += item.size();
  }
  return out + '\n';
}

std::string head(const relayd::RelayStatus &status, const RelayStatusViewOptions &options) {
  const relayd::RelayCounters &c = status.counters;
  std::string out = fmt::format("version {}  started {} ({} ago)  waiting {}\n",
                                displayText(status.version), formatUtcTime(status.started),
                                ageSince(status.started, options.now), status.waiting);
  // What came from Forgejo, then what went to the listeners.
  out += wrapItems(
      {
          fmt::format("received {}", c.received),
          fmt::format("accepted {}", c.accepted),
          fmt::format("ignored {}", c.ignored),
          fmt::format("duplicates {}", c.duplicates),
          fmt::format("invalid signatures {}", c.invalidSignatures),
          fmt::format("bad requests {}", c.badRequests),
          fmt::format("unavailable {}", c.unavailable),
      },
      options.width);
  // A separate call, so the listeners' counters begin on a new line even if the first group left
  // room.
  return out + wrapItems(
                   {
                       fmt::format("delivered {}", c.delivered),
                       fmt::format("retried {}", c.retried),
                       fmt::format("dropped {}", c.dropped),
                       fmt::format("listeners removed {}", c.removed),
                   },
                   options.width);
}

// What a registration takes: "#12", a branch, both (either matches), or
// every event of its repository.
std::string takes(const relayd::Registration &r) {
  std::string branch = cutText(r.branch, 24);
  // Issue 0 stands for no issue. Issue 12 with branch "main" gives "#12, main", and issue 12 alone
  // gives "#12".
  if (r.issue != 0 && !r.branch.empty()) return fmt::format("#{}, {}", r.issue, branch);
  if (r.issue != 0) return fmt::format("#{}", r.issue);
  if (!r.branch.empty()) return branch;
  return "all";
}

// The last attempt failed: a failure and no delivery since.
bool failing(const relayd::RegistrationStatus &r) {
  // The comparison is strict: a failure and a delivery with the same time count as not failing.
  return r.lastFailure && (!r.lastDelivered || *r.lastDelivered < *r.lastFailure);
}

std::string registrations(const relayd::RelayStatus &status,
                          const RelayStatusViewOptions &options) {
  if (status.registrations.empty()) return "No registrations.\n";
  // The 5 matches the columns ahead of URL and ERROR, the two that share the remaining width; keep
  // it in step when adding a column.
  reporting::Table table({"REPO", "FOR", "WAITING", "DELIVERED", "FAILED", "URL", "ERROR"}, 5,
                         options.color);
  for (const relayd::RegistrationStatus &r : status.registrations) {
    const std::string_view failedStyle = failing(r) ? kRed : std::string_view();
    table.add({cutText(r.registration.repo, 32), takes(r.registration),
               fmt::format("{}", r.waiting), ageOrDash(r.lastDelivered, options.now),
               ageOrDash(r.lastFailure, options.now), displayText(r.registration.url),
               displayText(r.lastError)},
              {{}, {}, {}, {}, failedStyle});
  }
  return table.render(options.width);
}

std::string_view outcomeStyle(relayd::DeliveryOutcome outcome) {
  switch (outcome) {
  case relayd::DeliveryOutcome::accepted:
    return kGreen;
  case relayd::DeliveryOutcome::invalidSignature:
  case relayd::DeliveryOutcome::badRequest:
  case relayd::DeliveryOutcome::unavailable:
    return kRed;
  // Ignored and duplicate deliveries stay unstyled, as would any outcome added later.
  default:
    return {};
  }
}

std::string deliveries(const relayd::RelayStatus &status, const RelayStatusViewOptions &options) {
  if (status.deliveries.empty()) return "No deliveries yet.\n";
  reporting::Table table({"AGE", "EVENT", "OUTCOME", "LISTENERS", "ID", "DETAIL"}, 4,
                         options.color);
  std::size_t shown = 0;
  for (const relayd::DeliveryNote &d : status.deliveries) {
    // The old value is compared, so ten rows are added and the eleventh delivery ends the loop.
    // Stopping early keeps the newest ones because the list comes newest first.
    if (shown++ == kDeliveriesShown) break;
    table.add({ageSince(d.at, options.now), cutText(d.event, 24),
               std::string(relayd::deliveryOutcomeName(d.outcome)), fmt::format("{}", d.listeners),
               displayText(d.id), displayText(d.detail)},
              {{}, {}, outcomeStyle(d.outcome)});
  }
  std::string out = table.render(options.width);
  // With 12 deliveries the note says 10 of 12; with exactly 10 nothing was left out and there is
  // no note.
  if (status.deliveries.size() > kDeliveriesShown) {
    out += fmt::format("The newest {} of {} deliveries; --json shows them all.\n", kDeliveriesShown,
                       status.deliveries.size());
  }
  return out;
}

} // namespace

std::string renderRelayStatus(const relayd::RelayStatus &status,
                              const RelayStatusViewOptions &options) {
  // The head ends its own last line, so the added line feed makes a blank line after it.
  return head(status, options) + '\n' + registrations(status, options) + '\n' +
         deliveries(status, options);
}

} // namespace quarn::relayservice
