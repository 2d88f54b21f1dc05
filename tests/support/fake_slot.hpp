// A slot's wakeup listener as the dispatcher sees it, on loopback: /healthz
// reports a name (or whatever a test sets), /wakeup records each message
// and answers as told; either can be made slow.
#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "support/recording_server.hpp"

namespace quarn::testing {

class FakeSlot {
public:
  explicit FakeSlot(std::string reportedName);
  FakeSlot(const FakeSlot &) = delete;
  FakeSlot &operator=(const FakeSlot &) = delete;

  [[nodiscard]] bool start() { return server_.start(); }
  [[nodiscard]] std::string url() const { return server_.url(); }
  RecordingServer &server() { return server_; }

  // /healthz: 200 {"slot":<name>,"status":"ok"} until told otherwise.
  void setHealth(int status, std::string body);
  // With a key, /healthz answers the dispatcher's challenge as a keyed
  // listener of that name does (it takes posts whether signed or not).
  void proveKey(std::string key);
  // /wakeup: 200 with an empty body until told otherwise.
  void setWakeupReply(int status, std::string body = {});
  // Both endpoints wait this long before answering.
  void setDelay(std::chrono::milliseconds delay) { delayMs_ = delay.count(); }

  // Bodies received on /wakeup, in order.
  [[nodiscard]] std::vector<std::string> wakeups() const;
  [[nodiscard]] int healthChecks() const { return healthChecks_; }

private:
  mutable std::mutex mu_;
  const std::string name_;
  std::string key_; // none: challenges go unanswered
  int healthStatus_ = 200;
  std::string healthBody_;
  int wakeupStatus_ = 200;
  std::string wakeupBody_;
  std::atomic<long long> delayMs_{0};
  std::atomic<int> healthChecks_{0};
  // Last, so that it stops (and its handlers end) before the rest goes.
  RecordingServer server_;
};

// Starts what a dispatcher under test talks to: a relay that accepts its
// registration, a Forgejo that takes every comment (201) and names the
// token's account quarn-bot, and the slots.
// False when one could not start.
[[nodiscard]] bool startDispatcherPeers(RecordingServer &relay, RecordingServer &forgejo,
                                        std::initializer_list<FakeSlot *> slots);

} // namespace quarn::testing
