// Reaching a slot's wakeup listener: the identity check and the post.
#include "dispatcher/dispatcher.hpp"

#include "core/quote.hpp"
#include "core/secret.hpp"
#include "net/status_error.hpp"

namespace quarn::dispatcher {

Result<void> Dispatcher::verifySlotIdentity(const slotState &slot) const {
  net::HttpRequest request;
  request.method = "GET";
  request.url = slot.Config.URL + "/healthz";
  request.timeout = settings_.slotTimeout;
  auto reply = settings_.client->send(request);
  if (!reply) return failWrapped("healthz unreachable", reply.error());
  if (reply->status != 200) return fail("healthz returned {}", reply->status);
  const std::string reported = slot::readIdentityReply(reply->body);
  if (reported.empty() || reported == slot.Config.Name) return {};
  return fail("identity mismatch: expected {}, got {}", quote(slot.Config.Name), quote(reported));
}

Result<void> Dispatcher::postToSlot(const slotState &slot, std::string_view body) const {
  net::HttpRequest request =
      net::jsonPost(withKey(slot.Config.URL + "/wakeup", settings_.slotKey), std::string(body));
  request.timeout = settings_.slotTimeout;
  auto sent = settings_.client->send(request);
  // A transport error names the URL: never with the key in it.
  if (!sent && settings_.slotKey.empty()) return fail(sent.error());
  if (!sent) return fail("{}", redact(sent.error().message(), settings_.slotKey));
  const net::HttpResponse &reply = *sent;
  if (reply.status < 300) return {};
  return fail(
      net::statusErrorText(reply.status, reply.body, "slot returned ", net::BodyShown::trimmed));
}

} // namespace quarn::dispatcher
