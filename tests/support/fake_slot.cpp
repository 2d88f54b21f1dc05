/*
 * Turns a RecordingServer into a scriptable slot listener and starts it along with the relay and
 * Forgejo fakes. The handlers run on server threads while a test may be changing the replies, so
 * statuses, bodies and the key are guarded by mu_, and the delay and check count are atomics.
 * Wakeups are not kept here: wakeups() filters them out of the server's own record.
 */
#include "support/fake_slot.hpp"

#include <thread>

#include "core/hmac.hpp"
#include "slot/messages.hpp"

namespace quarn::testing {

FakeSlot::FakeSlot(std::string reportedName)
    : name_(std::move(reportedName)), healthBody_(slot::writeIdentityReply(name_)) {
  server_.handle("/healthz", [this](const RecordedRequest &request) {
    // Sleeping before taking mu_ keeps a slow reply from blocking the setters or other requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
    ++healthChecks_;
    std::lock_guard<std::mutex> lock(mu_);
    CannedReply reply{.status = healthStatus_, .body = healthBody_};
    const auto challenge = request.header(kChallengeField);
    // The proof covers name_, even after setHealth() has put another name in the body.
    if (!key_.empty() && challenge) {
      reply.headers.emplace_back(kProofField, identityProof(key_, slotAudience(name_), *challenge));
    }
    return reply;
  });
  server_.handle("/wakeup", [this](const RecordedRequest &) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
    std::lock_guard<std::mutex> lock(mu_);
    return CannedReply{.status = wakeupStatus_, .body = wakeupBody_};
  });
}

void FakeSlot::setHealth(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  healthStatus_ = status;
  healthBody_ = std::move(body);
}

void FakeSlot::proveKey(std::string key) {
  std::lock_guard<std::mutex> lock(mu_);
  key_ = std::move(key);
}

void FakeSlot::setWakeupReply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  wakeupStatus_ = status;
  wakeupBody_ = std::move(body);
}

std::vector<std::string> FakeSlot::wakeups() const {
  std::vector<std::string> bodies;
  for (const RecordedRequest &r : server_.requests()) {
    if (r.path == "/wakeup") bodies.push_back(r.body);
  }
  return bodies;
}

bool startDispatcherPeers(RecordingServer &relay, RecordingServer &forgejo,
                          std::initializer_list<FakeSlot *> slots) {
  // Replies are set before the servers start, so that the first request already finds them.
  relay.reply("/register", {.status = 200});
  forgejo.setDefaultReply({.status = 201, .body = R"({"id":1})"});
  forgejo.reply("/api/v1/user", {.status = 200, .body = R"({"id":9,"login":"quarn-bot"})"});
  if (!relay.start() || !forgejo.start()) return false;
  for (FakeSlot *slot : slots) {
    if (!slot->start()) return false;
  }
  return true;
}

} // namespace quarn::testing
