// A GET of a quarn service's JSON report (/status), as the status commands
// ask for it: the key in a header, never in the URL, and errors that name
// the service and its base URL.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::net {

struct ServiceGet {
  std::string_view service{}; // "dispatcher", "relay": how errors name it
  std::string_view baseUrl{}; // a trailing "/" is dropped
  std::string_view path{};    // "/status"
  std::string_view key{};     // sent as "Authorization: Bearer <key>"; empty: none
  std::optional<std::chrono::milliseconds> timeout{};
  std::size_t maxBodyBytes = kMaxReplyBytes;
};

// The URL without its trailing slashes.
[[nodiscard]] std::string_view withoutTrailingSlash(std::string_view url);

// The body of a 200 reply. Errors name the base URL with its key masked:
// "<service> at <url> does not answer: <reason>", or "<service> at <url>
// returned HTTP <status>: <body>".
[[nodiscard]] Result<std::string> getServiceJson(const ServiceGet &get, HttpClient &http);

} // namespace quarn::net
