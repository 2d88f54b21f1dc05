/*
 * Asks a service for its report with one GET and turns a failed send or a status other than 200
 * into an error that shows the base URL only in masked form.
 */
#include "net/service_get.hpp"

#include <fmt/format.h>

#include "core/secret.hpp"
#include "net/status_error.hpp"

namespace quarn::net {

std::string_view withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return url;
}

Result<std::string> getServiceJson(const ServiceGet &get, HttpClient &http) {
  const std::string shown = maskKey(withoutTrailingSlash(get.baseUrl));
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(withoutTrailingSlash(get.baseUrl)) + std::string(get.path);
  request.headers.push_back({"Accept", "application/json"});
  // In a header, never in the URL: errors show the URL.
  if (!get.key.empty())
    request.headers.push_back({"Authorization", fmt::format("Bearer {}", get.key)});
  request.timeout = get.timeout;
  request.maxBodyBytes = get.maxBodyBytes;
  auto reply = http.send(request);
  if (!reply) {
    return fail("{} at {} does not answer: {}", get.service, shown, reply.error().message());
  }
  // Other 2xx codes such as 204 fail too.
  if (reply->status != 200) {
    return fail(statusErrorText(reply->status, reply->body,
                                fmt::format("{} at {} returned ", get.service, shown),
                                BodyShown::trimmed));
  }
  return std::move(reply->body);
}

} // namespace quarn::net
