// A Forgejo webhook delivery turned into the relay event the listeners
// take (slot/messages): a comment made, a pull request closed, an Actions
// run finished. Everything else is ignored.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "net/headers.hpp"
#include "slot/messages.hpp"

namespace quarn::relayd {

// The event name of a delivery: X-Forgejo-Event, else X-Gitea-Event;
// empty when it carries neither.
[[nodiscard]] std::string deliveryEventName(const net::Headers &headers);
// The delivery's id: X-Forgejo-Delivery, else X-Gitea-Delivery; empty when
// it carries neither.
[[nodiscard]] std::string deliveryId(const net::Headers &headers);

// A delivery that makes no relay event, and why ("pull_request opened").
struct Ignored {
  std::string reason{};
};

using Translation = std::variant<slot::wakeupEvent, Ignored>;

// The relay event of a delivery of the named event with that JSON payload,
// or Ignored. Fails for a payload that is not a JSON object ("payload is
// not JSON: ...") or that lacks a member the event needs, naming it by its
// path ("missing member issue.number"; "member issue.number is a string,
// not an integer").
[[nodiscard]] Result<Translation> translateDelivery(std::string_view eventName,
                                                    std::string_view payload);

} // namespace quarn::relayd
