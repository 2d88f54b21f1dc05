/*
 * Produces what surrounds a webhook payload: a random delivery id and the header list. The id is
 * made separately and passed to webhookHeaders(), which signs delivery.body as it stands, so
 * exactly those bytes must be posted.
 */
#include "devstack/forgejo_webhook.hpp"

#include "core/hmac.hpp"

namespace quarn::devstack {

Result<std::string> newDeliveryId() {
  QUARN_TRY(hex, randomHex(16));
  // The version (4) and the variant (10xx) bits, as any v4 UUID has them.
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // The digit's low two bits choose among 8, 9, a and b: e is 14, 14 & 3 is 2, which gives a. The
  // arithmetic expects lower-case hex.
  hex[16] = kVariant[(hex[16] <= '9' ? hex[16] - '0' : hex[16] - 'a' + 10) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

net::Headers webhookHeaders(const WebhookDelivery &delivery, std::string_view deliveryId,
                            std::string_view secret) {
  const std::string id(deliveryId);
  // Without a secret the signature headers are still sent, with empty values, and
  // X-Hub-Signature-256 is then just "sha256=".
  const std::string signature = secret.empty() ? "" : hmacSha256Hex(secret, delivery.body);
  net::Headers headers;
  for (const char *brand : {"Forgejo", "Gitea", "Gogs"}) {
    const std::string prefix = std::string("X-") + brand + "-";
    headers.emplace_back(prefix + "Delivery", id);
    headers.emplace_back(prefix + "Event", delivery.event);
    headers.emplace_back(prefix + "Event-Type", delivery.eventType);
    headers.emplace_back(prefix + "Signature", signature);
  }
  headers.emplace_back("X-Hub-Signature-256", "sha256=" + signature);
  headers.emplace_back("X-GitHub-Delivery", id);
  headers.emplace_back("X-GitHub-Event", delivery.event);
  headers.emplace_back("X-GitHub-Event-Type", delivery.eventType);
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("User-Agent", kWebhookUserAgent);
  return headers;
}

} // namespace quarn::devstack
