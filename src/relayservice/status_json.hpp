// GET /status of the relay: its state as one compact JSON object, and the
// same object read back by `relay status`.
//
//   {"version":"…","started":"…","waiting":N,
//    "counters":{"received":N,"accepted":N,"ignored":N,"duplicates":N,
//                "invalidSignatures":N,"badRequests":N,"unavailable":N,
//                "delivered":N,"retried":N,"dropped":N,"removed":N},
//    "registrations":[{"repo":"o/r","issue":0,"branch":"","url":"…?key=…",
//                      "waiting":0,"sending":false,"lastDelivered":"…"|null,
//                      "lastFailure":"…"|null,"lastError":""},…],
//    "deliveries":[{"at":"…","id":"…","event":"issue_comment",
//                   "outcome":"accepted","listeners":2,"detail":""},…]}
//
// Members in that order; times RFC 3339 in UTC to the second, null when
// none; registrations in the order they were made, their URLs as the relay
// shows them (shownListenerUrl: keys and relay tokens masked); deliveries
// newest first, each outcome by its deliveryOutcomeName.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "relayd/relay.hpp"

namespace quarn::relayservice {

// The most of a /status body read: every registration the relay may hold
// with a long URL fits, an endless reply does not.
inline constexpr std::size_t kMaxRelayStatusBytes = 64 * 1024 * 1024;

// The outcome deliveryOutcomeName gives that text; nullopt for any other
// text.
[[nodiscard]] std::optional<relayd::DeliveryOutcome> outcomeNamed(std::string_view text);

// The /status body, without a line end.
[[nodiscard]] std::string writeRelayStatus(const relayd::RelayStatus &status);

// A /status body back: unknown members are passed over, a missing one keeps
// its default, but `started` must be there. Refused, with the member named
// ("reading /status: member \"registrations\": entry 3: member \"url\":
// cannot read number as a string"): a body larger than
// kMaxRelayStatusBytes, one that is not a JSON object, a member of the
// wrong type, a time that is not RFC 3339, an unknown outcome, more
// registrations than a relay holds or more deliveries than it shows.
[[nodiscard]] Result<relayd::RelayStatus> readRelayStatus(std::string_view body);

} // namespace quarn::relayservice
