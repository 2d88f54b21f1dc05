// The client side of the webhook relay: a listener registers the URL the
// relay is to POST repository events to, and removes it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::relay {

// The body of every registration and deregistration.
struct agentRegistration {
  std::string repo{};     // owner/name; always sent, also when empty
  std::int64_t issue = 0; // sent only when not 0
  std::string branch{};   // sent only when not empty
  std::string url{};      // the listener URL; always sent
};

// Compact JSON, members in the order repo, issue, branch, url.
[[nodiscard]] std::string writeAgentRegistration(const agentRegistration &registration);

enum class RelayVerb { registration, deregistration };

// Sends the registration to requestUrl (the relay base URL + "/register"):
// a POST to register, a DELETE to deregister. A reply below 300
// is success; any other fails with "relay returned HTTP <status>: <body>".
// No time-out unless one is given. With a key, the request carries
// "Authorization: Bearer <key>" (a relay that wants one refuses the call
// without it); without one it carries no Authorization field. The key is
// in no URL, but a reply may echo it: callers mask it in what they show.
[[nodiscard]] Result<void>
relayCall(net::HttpClient &client, RelayVerb verb, const std::string &requestUrl,
          const agentRegistration &registration,
          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
          std::string_view key = {});

} // namespace quarn::relay
