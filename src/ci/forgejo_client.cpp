#include "ci/forgejo_client.hpp"

#include <sstream>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quarn::ci {
namespace {

constexpr std::string_view kAuthorization = "Authorization";

// Reads the first JSON value of a reply body; what follows it is not looked at.
Result<Json> decodeFirstValue(std::string_view body) {
  std::istringstream in(sanitizeUtf8(body));
  Json value;
  try {
    in >> value;
  } catch (const Json::exception &e) {
    return fail(std::string(e.what()));
  }
  return value;
}

} // namespace

Result<Json> forgejoClient::getJson(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  net::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("https://{}/api/v1/{}", host, path);
  request.headers.emplace_back(kAuthorization, "token " + token);
  request.headers.emplace_back("Accept", "application/json");
  QUARN_TRY(response, client->send(request));
  if (response.status >= 400) return fail("HTTP {}: {}", response.status, response.body);
  return decodeFirstValue(response.body);
}

net::HttpRequest newPostRequest(std::string url, std::string_view token, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.emplace_back(kAuthorization, fmt::format("token {}", token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  return request;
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
