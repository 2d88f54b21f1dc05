// Calls to the Forgejo REST API (v1): its base URL, JSON GET and POST with
// the API token, and the one place where a reply's status becomes an error.
// No retries; a time-out only when the caller sets one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "net/status_error.hpp"

namespace quarn::forgejo {

// "https://<host>/api/v1" for a host name, maybe with ":port" (the ci commands).
[[nodiscard]] std::string apiBaseFromHost(std::string_view host);
// "<baseUrl>/api/v1" for a base URL such as "https://forge.example", taken
// as it is (the dispatcher).
[[nodiscard]] std::string apiBaseFromUrl(std::string_view baseUrl);

// Which reply statuses fail a call and how the error reads.
struct StatusRule {
  int failsFrom;           // the lowest failing status
  std::string_view prefix; // written before "HTTP <status>: "
  net::BodyShown body;
};

// The ci commands: 400 and above fail with "HTTP <status>: <body>", a long
// body cut to its first KiB.
inline constexpr StatusRule kLenientStatusRule{400, "", net::BodyShown::firstKiB};
// The dispatcher's comments: 300 and above fail with
// "Forgejo returned HTTP <status>: <body trimmed of white space>".
inline constexpr StatusRule kStrictStatusRule{300, "Forgejo returned ", net::BodyShown::trimmed};

// Nothing when the reply passes the rule, else its error.
[[nodiscard]] Result<void> checkStatus(const net::HttpResponse &reply, const StatusRule &rule);

// One server's API as a caller uses it. Paths are relative to base: one
// leading "/" is dropped, a query string passes unchanged, nothing is escaped.
struct Api {
  std::string base;  // from apiBaseFromHost or apiBaseFromUrl
  std::string token; // sent as "Authorization: token <token>"
  net::HttpClient *http = nullptr;
  StatusRule rule = kLenientStatusRule;
  std::optional<std::chrono::milliseconds> timeout{}; // per request; none when empty
  std::optional<std::size_t> maxReplyBytes{};         // a longer reply fails; none when empty

  // GET <base>/<path> with Authorization and "Accept: application/json";
  // the first JSON value of the reply (what follows it is not looked at).
  [[nodiscard]] Result<Json> getJson(std::string_view path) const;
  // POST of the JSON text body to <base>/<path> with Authorization,
  // "Content-Type: application/json" and "Accept: application/json".
  [[nodiscard]] Result<net::HttpResponse> postJson(std::string_view path, std::string body) const;
};

// GET user: the login of the account the API's token belongs to. Fails
// as getJson does, or when the reply names no login.
[[nodiscard]] Result<std::string> tokenAccount(const Api &api);

} // namespace quarn::forgejo
