// The listeners registered with the relay, each by the four values of its
// registration body (repository, issue, branch, URL), and which events
// each one takes. Outcomes are values: the status the relay answers with
// and its text. Safe to use from many threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "relay/relay_client.hpp"
#include "slot/messages.hpp"

namespace quarn::relayd {

using Registration = relay::agentRegistration;

// What the relay answers: a status and its text (without a line end).
struct Outcome {
  int status = 200;
  std::string text{};
};

// The registration a /register body carries (a JSON object with `repo`,
// `issue`, `branch` and `url`; unknown members ignored). Fails with the
// text of a 400 reply: "invalid registration: <why>" for a body that does
// not decode, "url must be an http or https URL with a host" for any other
// url.
[[nodiscard]] Result<Registration> readRegistration(std::string_view body);

// An absolute http or https URL with a host, and no blank or control byte.
[[nodiscard]] bool isListenerUrl(std::string_view url);

// True when the event is for the registration's repository and, for a
// registration with an issue or a branch, has that issue or that branch
// (either, when it has both); a registration with neither takes every
// event of its repository.
[[nodiscard]] bool registrationMatches(const Registration &registration,
                                       const slot::wakeupEvent &event);

// The URL as the relay shows it (lists, logs, /status): the values of its
// `key` and relay-token query parameters masked.
[[nodiscard]] std::string shownListenerUrl(std::string_view url);

// The one text that stands for a registration's four values.
[[nodiscard]] std::string registrationKey(const Registration &registration);

class Registrations {
public:
  static constexpr std::size_t kDefaultMax = 10'000;
  explicit Registrations(std::size_t maxRegistrations = kDefaultMax);

  // 201 "registered" for a new one, 200 "already registered" for one that
  // stands, 503 "too many registrations" when the list is full.
  [[nodiscard]] Outcome add(const Registration &registration);
  // 200 "deregistered", or 404 "no such registration".
  [[nodiscard]] Outcome remove(const Registration &registration);

  // Those that take the event, in the order they were made.
  [[nodiscard]] std::vector<Registration> matching(const slot::wakeupEvent &event) const;
  [[nodiscard]] std::vector<Registration> all() const;
  [[nodiscard]] std::size_t size() const;
  // The list as a compact JSON array of registration bodies, in the order
  // they were made, with the value of every `key` query parameter of a URL
  // masked.
  [[nodiscard]] std::string listJson() const;

private:
  std::size_t max_;
  mutable std::mutex mu_; // guards the members below
  std::vector<Registration> list_;
  std::unordered_set<std::string> keys_;
};

} // namespace quarn::relayd
