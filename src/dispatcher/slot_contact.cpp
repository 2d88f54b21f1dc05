// Reaching a slot's wakeup listener: the identity check and the post.
#include "dispatcher/dispatcher.hpp"

#include "core/quote.hpp"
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
  net::HttpRequest request = net::jsonPost(slot.Config.URL + "/wakeup", std::string(body));
  request.timeout = settings_.slotTimeout;
  QUARN_TRY(reply, settings_.client->send(request));
  if (reply.status < 300) return {};
  return fail(
      net::statusErrorText(reply.status, reply.body, "slot returned ", net::BodyShown::trimmed));
}

} // namespace quarn::dispatcher
