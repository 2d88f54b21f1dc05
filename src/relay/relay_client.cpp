/*
 * Turns a registration into JSON and sends it to the relay in one request, mapping the reply to
 * success or an error.
 */
#include "relay/relay_client.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "net/status_error.hpp"

namespace quarn::relay {

std::string writeAgentRegistration(const agentRegistration &r) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order in the text.
  OrderedJson j = OrderedJson::object();
  j["repo"] = r.repo;
  if (r.issue != 0) j["issue"] = r.issue;
  if (!r.branch.empty()) j["branch"] = r.branch;
  j["url"] = r.url;
  return writeJson(j);
}

Result<void> relayCall(net::HttpClient &client, RelayVerb verb, const std::string &requestUrl,
                       const agentRegistration &registration,
                       std::optional<std::chrono::milliseconds> timeout, std::string_view key) {
  net::HttpRequest request = net::jsonPost(requestUrl, writeAgentRegistration(registration));
  // Only the method tells the two calls apart, so a DELETE carries the same body as the POST.
  request.method = verb == RelayVerb::registration ? "POST" : "DELETE";
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  request.timeout = timeout;
  request.maxBodyBytes = net::kMaxReplyBytes;
  QUARN_TRY(reply, client.send(request));
  if (reply.status < 300) return {};
  return fail(net::statusErrorText(reply.status, reply.body, "relay returned "));
}

} // namespace quarn::relay
