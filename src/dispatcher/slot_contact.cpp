// Reaching a slot's wakeup listener over HTTP: the identity check and the
// post.
#include "dispatcher/dispatcher.hpp"

#include "core/quote.hpp"
#include "core/secret.hpp"
#include "net/status_error.hpp"

namespace quarn::dispatcher {
namespace {

// How the link's errors begin, for contactFailureReason.
constexpr std::string_view kHealthzStatus = "healthz returned ";
constexpr std::string_view kIdentityMismatch = "identity mismatch: ";
constexpr std::string_view kWakeupStatus = "slot returned ";

// One link serves calls for different slots, since the slot comes with each call. The client is
// held by reference and must outlive the link; the time-out applies to each request by itself.
class HttpSlotLink final : public SlotLink {
public:
  HttpSlotLink(net::HttpClient &client, std::chrono::milliseconds timeout, std::string key)
      : client_(client), timeout_(timeout), key_(std::move(key)) {}

  // Asks /healthz without the key. A reply that yields no name passes, so after a 200 only a slot
  // that names itself differently is refused: with "a" configured and "b" reported, the error
  // begins with kIdentityMismatch and gives both names.
  Result<void> verifySlotIdentity(const SlotConfig &slot) override {
    net::HttpRequest request;
    request.method = "GET";
    request.url = slot.URL + "/healthz";
    request.timeout = timeout_;
    request.maxBodyBytes = net::kMaxReplyBytes;
    auto reply = client_.send(request);
    if (!reply) return failWrapped("healthz unreachable", reply.error());
    if (reply->status != 200) return fail("{}{}", kHealthzStatus, reply->status);
    const std::string reported = slot::readIdentityReply(reply->body);
    if (reported.empty() || reported == slot.Name) return {};
    return fail("{}expected {}, got {}", kIdentityMismatch, quote(slot.Name), quote(reported));
  }

  Result<void> postToSlot(const SlotConfig &slot, std::string_view body) override {
    net::HttpRequest request =
        net::jsonPost(withKey(slot.URL + "/wakeup", key_), std::string(body));
    request.timeout = timeout_;
    request.maxBodyBytes = net::kMaxReplyBytes;
    auto sent = client_.send(request);
    // A transport error names the URL: never with the key in it.
    if (!sent && key_.empty()) return fail(sent.error());
    if (!sent) return fail("{}", redact(sent.error().message(), key_));
    const net::HttpResponse &reply = *sent;
    // Statuses below 300 count as delivered, so a 202 passes here although /healthz must answer
    // exactly 200. The error text begins with kWakeupStatus, which contactFailureReason looks for.
    if (reply.status < 300) return {};
    return fail(
        net::statusErrorText(reply.status, reply.body, kWakeupStatus, net::BodyShown::trimmed));
  }

private:
  net::HttpClient &client_;
  std::chrono::milliseconds timeout_;
  std::string key_;
};

} // namespace

// Tells the cases apart by how the message begins, so the link's errors must arrive with nothing
// put in front of them. A transport failure such as "healthz unreachable" matches no prefix and
// ends as "unreachable".
std::string_view contactFailureReason(SlotContact contact, const Error &error) {
  const std::string_view text = error.message();
  if (contact == SlotContact::identity) {
    if (text.starts_with(kIdentityMismatch)) return "identity_mismatch";
    if (text.starts_with(kHealthzStatus)) return "healthz_status";
  } else if (text.starts_with(kWakeupStatus)) {
    return "wakeup_status";
  }
  return "unreachable";
}

std::shared_ptr<SlotLink> httpSlotLink(net::HttpClient &client, std::chrono::milliseconds timeout,
                                       std::string key) {
  return std::make_shared<HttpSlotLink>(client, timeout, std::move(key));
}

} // namespace quarn::dispatcher
