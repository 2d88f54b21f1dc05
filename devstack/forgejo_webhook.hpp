// A webhook delivery as the Forgejo server sends it: the coarse event name,
// the fine event type, the payload (indented JSON, forgejo_shapes builds it)
// and the request around it: its headers, signed with the webhook's secret,
// and a fresh delivery UUID. The stand-in (forgejo.cpp) posts it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/headers.hpp"

namespace quarn::devstack {

struct WebhookDelivery {
  std::string event{};     // X-Forgejo-Event: issue_comment, pull_request, ...
  std::string eventType{}; // X-Forgejo-Event-Type: issue_comment, pull_request_comment, ...
  std::string body{};      // the JSON payload, as signed and sent
};

// The server's User-Agent on webhook deliveries (its HTTP client's own).
inline constexpr const char *kWebhookUserAgent = "Go-http-client/1.1";

// A random (version 4) UUID, as the server names each delivery.
[[nodiscard]] Result<std::string> newDeliveryId();

// The headers of one delivery in the server's order: delivery id, event,
// event type and signature under the names X-Forgejo-*, X-Gitea-*, X-Gogs-*,
// X-Hub-Signature-256 and X-GitHub-*, then Content-Type and User-Agent. The
// signature is the hex HMAC-SHA256 of the body under the secret; empty
// without one, as the server sends it for a webhook that has none. The
// SHA-1 X-Hub-Signature is left out: no receiver here reads it.
[[nodiscard]] net::Headers webhookHeaders(const WebhookDelivery &delivery,
                                          std::string_view deliveryId, std::string_view secret);

} // namespace quarn::devstack
