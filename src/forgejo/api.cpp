/*
 * Builds, sends and judges one HTTP request per call, keeping nothing between calls. getJson and
 * postJson both start from newRequest, which sets the URL, token and limits from the Api, and both
 * pass the reply to checkStatus before they use its body. A failed send or a refused status thus
 * returns as an error, and getJson parses only replies that passed the rule. The Api's http must
 * point to a client before either is called.
 */
#include "forgejo/api.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forgejo/token.hpp"

namespace quarn::forgejo {
namespace {

net::HttpRequest newRequest(const Api &api, std::string method, std::string_view path) {
  // The URL format below adds the separator itself: "user" and "/user" both end as "<base>/user".
  if (path.starts_with('/')) path.remove_prefix(1);
  // Also for a token that did not come from resolveToken (a flag's value).
  if (!api.token.empty()) keepTokenOutOfCoreDumps();
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = fmt::format("{}/{}", api.base, path);
  request.headers.emplace_back("Authorization", fmt::format("token {}", api.token));
  request.timeout = api.timeout;
  request.maxBodyBytes = api.maxReplyBytes;
  return request;
}

} // namespace

std::string apiBaseFromHost(std::string_view host) {
  return fmt::format("https://{}/api/v1", host);
}

std::string apiBaseFromUrl(std::string_view baseUrl) { return fmt::format("{}/api/v1", baseUrl); }

Result<void> checkStatus(const net::HttpResponse &reply, const StatusRule &rule) {
  // The limit itself fails: with failsFrom 300 a 302 is an error, with 400 it passes.
  if (reply.status < rule.failsFrom) return {};
  return fail(net::statusErrorText(reply.status, reply.body, rule.prefix, rule.body));
}

Result<Json> Api::getJson(std::string_view path) const {
  net::HttpRequest request = newRequest(*this, "GET", path);
  request.headers.emplace_back("Accept", "application/json");
  QUARN_TRY(reply, http->send(request));
  if (auto ok = checkStatus(reply, rule); !ok) return fail(ok.error());
  return parseFirstJson(reply.body);
}

Result<net::HttpResponse> Api::postJson(std::string_view path, std::string body) const {
  net::HttpRequest request = newRequest(*this, "POST", path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  request.body = std::move(body);
  QUARN_TRY(reply, http->send(request));
  if (auto ok = checkStatus(reply, rule); !ok) return fail(ok.error());
  return reply;
}

Result<std::string> tokenAccount(const Api &api) {
  QUARN_TRY(user, api.getJson("user"));
  const auto login = user.is_object() ? user.find("login") : user.end();
  // A reply that is not an object has set login to end(), so the first test covers it too. The
  // type test must precede get_ref, which throws on a value that is not a string.
  if (login == user.end() || !login->is_string() || login->get_ref<const std::string &>().empty())
    return fail("the reply names no account");
  return login->get<std::string>();
}

} // namespace quarn::forgejo
