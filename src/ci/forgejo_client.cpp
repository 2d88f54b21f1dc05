#include "ci/forgejo_client.hpp"

#include <nlohmann/json.hpp>

namespace quarn::ci {

forgejo::Api forgejoClient::api() const {
  return {.base = forgejo::apiBaseFromHost(host),
          .token = token,
          .http = client,
          .rule = forgejo::kLenientStatusRule,
          .maxReplyBytes = kMaxReplyBytes};
}

Result<Json> forgejoClient::getJson(std::string_view path) const { return api().getJson(path); }

Result<void>
forgejoClient::getDecoded(std::string_view path,
                          const std::function<Result<void>(const Json &)> &decode) const {
  QUARN_TRY(value, getJson(path));
  return decode(value);
}

} // namespace quarn::ci
