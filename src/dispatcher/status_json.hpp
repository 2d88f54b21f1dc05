// The JSON forms of the dispatcher's state, as /slots and /queue show them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/slot_table.hpp"

namespace quarn::dispatcher {

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare
// point) dropped, in the local zone's offset ("Z" when it is UTC). The zero
// time (no time) is "0001-01-01T00:00:00Z".
[[nodiscard]] std::string formatAssignedAt(const std::optional<WallClock::time_point> &when);

// {"queue_length":n,"slots":{<name>:<slot>,...}}, slots in byte order of
// their names; each slot {"Config":{"Name","URL"},"status",
// "assigned_issue" (not when 0),"assigned_repo" (not when empty),"assigned_at"}.
[[nodiscard]] std::string writeSlotsReply(const std::map<std::string, slotState> &slots,
                                          std::size_t queueLength);
// {"evt":<event>,"intent":...}: one entry of /queue.
[[nodiscard]] std::string queueEntryJson(const queuedWork &work);
// The /queue reply, [<entry>,...] and a newline (oldest first; [] when
// empty), made a piece of about pieceBytes at a time: each call gives the
// next piece, then "" at the end.
[[nodiscard]] std::function<std::string()>
queueReplyPieces(std::vector<std::shared_ptr<const queuedWork>> queue,
                 std::size_t pieceBytes = 64 * 1024);

} // namespace quarn::dispatcher
