// The signature of a Forgejo webhook delivery: the hex HMAC-SHA256 of the
// payload under the webhook's secret. Only the bytes as received can be
// checked: a body re-encoded in any way no longer matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/headers.hpp"

namespace quarn::relayd {

// The secrets of --webhook-secret-file: one a line, several while one is
// being replaced. The file is checked as a key file is (a regular file,
// readable by its owner only, not empty); errors name it.
[[nodiscard]] Result<std::vector<std::string>> readWebhookSecrets(const std::string &path);

// The JSON text of a delivery: the body itself, or, for a form body
// (Content-Type application/x-www-form-urlencoded), its decoded `payload`
// field. Fails for a form body without one.
[[nodiscard]] Result<std::string> deliveryPayload(const net::Headers &headers,
                                                  std::string_view body);

// The signature a delivery carries: X-Forgejo-Signature, else
// X-Gitea-Signature, else X-Hub-Signature-256 without its "sha256=";
// empty when it carries none.
[[nodiscard]] std::string deliverySignature(const net::Headers &headers);

// The delivery's payload (as deliveryPayload gives it) when its signature
// is the HMAC of that payload under one of the secrets, compared in
// constant time; fails with "invalid signature" otherwise (no signature,
// no secret, or a form body without a payload).
[[nodiscard]] Result<std::string> verifiedPayload(const net::Headers &headers,
                                                  std::string_view body,
                                                  const std::vector<std::string> &secrets);

} // namespace quarn::relayd
