// Reaching a slot's wakeup listener over HTTP: the identity check and the
// post.
#include "engine/dispatcher.hpp"

#include <array>
#include <cstddef>

#include "core/hmac.hpp"
#include "core/quote.hpp"
#include "net/status_error.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kWakeupStatus = "slot returned ";

Unexpected<ContactError> failed(ContactProblem problem, Error error) {
  return Unexpected<ContactError>(ContactError(std::move(error), problem));
}

// With a key, the key itself never goes to a slot: whoever has taken over
// a slot's address would have it. The identity check sends a random
// challenge that only a holder of the key can answer, for the slot's name;
// posts are signed for the slot's name (core/hmac), so what the address
// receives is good for that slot alone and for a few minutes.
class HttpSlotLink final : public SlotLink {
public:
  HttpSlotLink(net::HttpClient &client, std::chrono::milliseconds timeout, std::string key)
      : client_(client), timeout_(timeout), key_(std::move(key)) {}

  ContactResult verifySlotIdentity(const SlotConfig &slot) override {
    return checkSlotIdentity(client_, slot, timeout_, key_).verdict;
  }

  // An empty key sends the post unsigned. The result tells two failures apart: no reply at all
  // (unreachable), and a reply with a refusing status, whose error text includes the trimmed reply
  // body.
  ContactResult postToSlot(const SlotConfig &slot, std::string_view body) override {
    net::HttpRequest request = net::jsonPost(slot.URL + "/wakeup", std::string(body));
    request.timeout = timeout_;
    request.maxBodyBytes = net::kMaxReplyBytes;
    // Signing comes last because the signature covers the method and the body; changing either
    // afterwards would leave a signature that no longer matches the request.
    if (!key_.empty()) sign(request, slot, "/wakeup");
    auto sent = client_.send(request);
    if (!sent) return failed(ContactProblem::unreachable, sent.error());
    const net::HttpResponse &reply = *sent;
    // Any status below 300 counts as delivered, so 204 succeeds while a redirect such as 302 is
    // reported as a wakeupStatus failure.
    if (reply.status < 300) return {};
    return failed(ContactProblem::wakeupStatus,
                  Error(net::statusErrorText(reply.status, reply.body, kWakeupStatus,
                                             net::BodyShown::trimmed)));
  }

private:
  // The path is signed as passed in, not cut from the URL, so a prefix inside slot.URL stays out
  // of the signature. The timestamp header repeats the time that was signed, in whole seconds
  // since the epoch.
  void sign(net::HttpRequest &request, const SlotConfig &slot, std::string_view path) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const RequestSignature signature =
        signRequest(key_, slotAudience(slot.Name), now.count(), request.method, path, request.body);
    request.headers.emplace_back(kTimestampField, signature.timestamp);
    request.headers.emplace_back(kSignatureField, signature.signature);
  }

  // Held by reference: the client must outlive this link, which callers share through a
  // shared_ptr.
  net::HttpClient &client_;
  std::chrono::milliseconds timeout_;
  std::string key_;
};

} // namespace

// The verdict starts as success and each failing step overwrites it and returns. Status and
// reported name are filled in as they become known, so a failed check still carries what the slot
// answered up to that point.
SlotIdentityCheck checkSlotIdentity(net::HttpClient &client, const SlotConfig &slot,
                                    std::chrono::milliseconds timeout, const std::string &key) {
  SlotIdentityCheck check;
  net::HttpRequest request;
  request.method = "GET";
  request.url = slot.URL + "/healthz";
  request.timeout = timeout;
  request.maxBodyBytes = net::kMaxReplyBytes;
  std::string challenge;
  if (!key.empty()) {
    // Without a fresh challenge nothing is sent. The failure is filed under unreachable, though
    // the slot was not contacted.
    auto made = randomHex(16);
    if (!made) {
      check.verdict = failed(ContactProblem::unreachable, made.error());
      return check;
    }
    challenge = std::move(*made);
    request.headers.emplace_back(kChallengeField, challenge);
  }
  auto reply = client.send(request);
  if (!reply) {
    check.verdict = failed(ContactProblem::unreachable, wrap("healthz unreachable", reply.error()));
    return check;
  }
  check.status = reply->status;
  if (reply->status != 200) {
    check.verdict = failed(ContactProblem::healthzStatus,
                           Error(fmt::format("healthz returned {}", reply->status)));
    return check;
  }
  check.reported = slot::readIdentityReply(reply->body);
  // A reply that yields no name passes this step. With a key the proof below still has to bind the
  // answer to the slot's name; without one, the 200 status is enough.
  if (!check.reported.empty() && check.reported != slot.Name) {
    check.verdict = failed(ContactProblem::identityMismatch,
                           Error(fmt::format("identity mismatch: expected {}, got {}",
                                             quote(slot.Name), quote(check.reported))));
    return check;
  }
  if (key.empty()) return check;
  const auto proof = net::findHeader(reply->headers, kProofField);
  // The expected proof is computed from the challenge of this very request, so an answer recorded
  // from an earlier check does not match. A missing proof header ends in the same identityUnproven
  // verdict as a wrong one.
  if (proof && digestEquals(*proof, identityProof(key, slotAudience(slot.Name), challenge))) {
    return check;
  }
  check.verdict =
      failed(ContactProblem::identityUnproven,
             Error(fmt::format("identity unproven: the listener for {} does not prove the key",
                               quote(slot.Name))));
  return check;
}

std::string_view contactProblemName(ContactProblem problem) {
  // In the order of ContactProblem.
  static constexpr std::array<std::string_view, 5> kNames{
      "unreachable", "healthz_status", "identity_mismatch", "identity_unproven", "wakeup_status"};
  // A value outside the five names makes at() throw std::out_of_range instead of reading past the
  // array.
  return kNames.at(static_cast<std::size_t>(problem));
}

std::shared_ptr<SlotLink> httpSlotLink(net::HttpClient &client, std::chrono::milliseconds timeout,
                                       std::string key) {
  return std::make_shared<HttpSlotLink>(client, timeout, std::move(key));
}

} // namespace quarn::dispatcher
