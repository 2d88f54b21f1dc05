#include "ci/forgejo_client.hpp"

#include <nlohmann/json.hpp>

namespace quarn::ci {

forgejo::Api forgejoClient::api() const {
  return {forgejo::apiBaseFromHost(host), token, client, forgejo::kLenientStatusRule};
}

Result<Json> forgejoClient::getJson(std::string_view path) const { return api().getJson(path); }

Result<void>
forgejoClient::getDecoded(std::string_view path,
                          const std::function<Result<void>(const Json &)> &decode) const {
  QUARN_TRY(value, getJson(path));
  return decode(value);
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

} // namespace quarn::ci
