/*
 * Turns the slot table's slots and queue into JSON text. The objects keep the order in which their
 * keys are added, so the order of the assignments here is the order in the reply. The slots are
 * written in one string, while the queue is handed out in pieces, each entry rendered only when
 * its piece is asked for, so a long queue never has to exist as one large text.
 */
#include "dispatcher/status_json.hpp"

#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace quarn::dispatcher {
namespace {

OrderedJson slotJson(const slotState &slot) {
  OrderedJson config = OrderedJson::object();
  config["Name"] = slot.Config.Name;
  config["URL"] = slot.Config.URL;
  OrderedJson j = OrderedJson::object();
  j["Config"] = std::move(config);
  j["status"] = slot.status;
  const std::optional<SlotAssignment> &a = slot.assignment;
  if (a && a->issue != 0) j["assigned_issue"] = a->issue;
  if (a && !a->repo.empty()) j["assigned_repo"] = a->repo;
  // Written for every slot; one without an assignment gets the zero time, where the issue and the
  // repo are left out instead.
  j["assigned_at"] = formatAssignedAt(a ? std::optional(a->assignedAt) : std::nullopt);
  return j;
}

} // namespace

std::string formatAssignedAt(const std::optional<WallClock::time_point> &when) {
  if (!when) return "0001-01-01T00:00:00Z";
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch());
  // floor rounds down also before 1970, which keeps nanos within 0 to 999,999,999: 1.5 s before
  // the epoch gives second -2 and 500,000,000 ns. Truncating would give a negative fraction.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto nanos = (sinceEpoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Stops before the string is empty, since nanos is not zero: 120,000,000 gives "120000000",
    // then "12".
    while (fraction.back() == '0')
      fraction.pop_back();
    out += '.' + fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is split off first so that hours and minutes both come from a positive number: -12600
  // gives 3 and 30, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                     (magnitude % 3600) / 60);
  return out;
}

std::string writeSlotsReply(const std::map<std::string, slotState> &slots,
                            std::size_t queueLength) {
  // std::map orders names bytewise, which is the order the reply lists them.
  OrderedJson table = OrderedJson::object();
  for (const auto &[name, slot] : slots)
    table[name] = slotJson(slot);
  OrderedJson reply = OrderedJson::object();
  reply["queue_length"] = queueLength;
  reply["slots"] = std::move(table);
  return writeJson(reply);
}

std::string queueEntryJson(const queuedWork &work) {
  OrderedJson j = OrderedJson::object();
  j["evt"] = slot::wakeupEventJson(work.evt);
  j["intent"] = intentOf(work);
  return writeJson(j);
}

// The listing is shared by all copies of the returned function, so they advance one position
// together. Entries are never split, so a piece may exceed pieceBytes by the rest of its last
// entry. pieceBytes must be at least 1: with 0 no entry would ever be added, and an empty piece
// would look like the end.
std::function<std::string()> queueReplyPieces(std::vector<std::shared_ptr<const queuedWork>> queue,
                                              std::size_t pieceBytes) {
  struct Listing {
    std::vector<std::shared_ptr<const queuedWork>> entries;
    std::size_t next = 0;
    bool opened = false;
    bool closed = false;
  };
  auto listing = std::make_shared<Listing>(Listing{.entries = std::move(queue)});
  return [listing, pieceBytes] {
    std::string piece;
    if (listing->closed) return piece;
    if (!std::exchange(listing->opened, true)) piece.push_back('[');
    while (listing->next < listing->entries.size() && piece.size() < pieceBytes) {
      // Tests the position in the whole queue, not in the piece, so a piece that starts in
      // mid-queue begins with its comma.
      if (listing->next > 0) piece += ',';
      piece += queueEntryJson(*listing->entries[listing->next++]);
    }
    // Also true on the first call for an empty queue, which gives "[]" and a newline in one piece.
    if (listing->next == listing->entries.size()) {
      piece.push_back(']');
      piece.push_back('\n');
      listing->closed = true;
    }
    return piece;
  };
}

} // namespace quarn::dispatcher
