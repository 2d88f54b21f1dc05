/*
 * Splits a --host value into scheme and host, and sends GET requests through a forgejo::Api built
 * anew from the client's fields for each call.
 */
#include "ci/forgejo_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/quote.hpp"
#include "core/text.hpp"

namespace quarn::ci {

Result<HostFlag> parseHostFlag(std::string_view value) {
  HostFlag parsed{.scheme = "https", .host = {}};
  std::string_view rest = value;
  if (const auto colonSlashes = rest.find("://"); colonSlashes != std::string_view::npos) {
    parsed.scheme = lowerAscii(rest.substr(0, colonSlashes));
    if (parsed.scheme != "https" && parsed.scheme != "http") {
      return fail("invalid --host {}: only https:// or http:// may come before the host name",
                  quote(value));
    }
    rest.remove_prefix(colonSlashes + 3);
    if (rest.ends_with('/')) rest.remove_suffix(1);
  }
  if (rest.empty()) return fail("invalid --host {}: no host name", quote(value));
  // The host is pasted into the base URL as it is, so characters that would start a path, query or
  // fragment, or end a user part, are refused.
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail("invalid --host {}: give the host name (and port) alone, without a path",
                quote(value));
  }
  parsed.host = std::string(rest);
  return parsed;
}

forgejo::Api forgejoClient::api() const {
  return {.base = forgejo::apiBaseFromUrl(fmt::format("{}://{}", scheme, host)),
          .token = token,
          .http = client,
          .rule = forgejo::kLenientStatusRule,
          .timeout = timeout,
          .maxReplyBytes = kMaxReplyBytes};
}

Result<Json> forgejoClient::getJson(std::string_view path) const { return api().getJson(path); }

Result<void>
forgejoClient::getDecoded(std::string_view path,
                          const std::function<Result<void>(const Json &)> &decode) const {
  // A failed request returns here, and decode is not called.
  QUARN_TRY(value, getJson(path));
  return decode(value);
}

} // namespace quarn::ci
