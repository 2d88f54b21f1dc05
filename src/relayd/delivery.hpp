// Delivering relay events to the registered listeners. Each registration
// has a queue of its own and at most one POST under way, so a listener gets
// its events in the order they were queued; a failed POST is tried again
// with a growing pause, and the events of a listener that is slow or gone
// wait in its own queue without holding up anyone else's.
//
// Posts run on an elastic pool of threads (at most maxSenders at once); one
// timer thread (start()) starts the retries that are due. The clock and
// the sender are passed in: tests drive a fake clock and call tick().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "relayd/registrations.hpp"

namespace quarn::relayd {

// How long one POST to a listener may take.
inline constexpr std::chrono::milliseconds kSendTimeout{5000};

// Posts one event (compact JSON) to a listener's URL; an error when it was
// not delivered. Called from many threads at once.
struct Sender {
  std::function<Result<void>(const std::string &url, const std::string &body)> post{};
};

// The sender over HTTP: a POST with Content-Type application/json, bounded
// by the time-out; any status below 300 is delivered, any other fails with
// "listener returned HTTP <status>: <first KiB of the body>".
[[nodiscard]] Sender httpSender(net::HttpClient &client,
                                std::chrono::milliseconds timeout = kSendTimeout);

struct DeliveryOptions {
  std::chrono::milliseconds retryFor{10 * 60 * 1000}; // an event is dropped after this
  std::size_t maxPending = 1000; // waiting per registration; beyond that the oldest goes
  std::chrono::milliseconds dropAfter{24 * 60 * 60 * 1000}; // 0: never
  std::chrono::milliseconds firstBackoff{1000};             // doubled after each failure
  std::chrono::milliseconds maxBackoff{60 * 1000};
  std::size_t maxSenders = 256; // posts under way at once, over all registrations
};

enum class DropReason {
  gaveUp,   // failed for retryFor
  overflow, // the oldest waiting beyond maxPending
};

// What the owner hears of (log lines, counters). Each is optional, called
// without any lock of the delivery held, from whichever thread saw it.
struct DeliveryReport {
  // latency: from queueing to the listener's answer.
  std::function<void(const Registration &, std::chrono::milliseconds latency)> delivered{};
  std::function<void(const Registration &, const Error &, std::chrono::milliseconds retryIn)>
      retrying{};
  std::function<void(const Registration &, DropReason, const std::string &body)> dropped{};
  // The registration's listener failed every attempt for dropAfter: its
  // queue is gone (droppedEvents events with it); the owner removes the
  // registration.
  std::function<void(const Registration &, std::size_t droppedEvents, const Error &last)> removed{};
  // The event (by the id it was queued with) left the registration's queue:
  // delivered, given up or pushed out. Not called for forget() or removed.
  std::function<void(const Registration &, std::uint64_t eventId)> done{};
};

struct LaneStatus {
  using TimePoint = std::chrono::steady_clock::time_point;
  Registration registration{};
  std::size_t waiting = 0; // not yet delivered, the one under way included
  bool sending = false;
  std::optional<TimePoint> lastDelivered{};
  std::optional<TimePoint> lastFailure{};
  std::string lastError{};
};

// The events a registration has waiting, oldest first (to keep them across
// a restart: enqueue them again in this order).
struct WaitingEvents {
  Registration registration{};
  std::vector<std::string> bodies{};
};

class Delivery {
public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;

  Delivery(
      Sender sender, DeliveryOptions options = {}, DeliveryReport report = {},
      Now now = [] { return SteadyClock::now(); });
  // Stops the timer and waits for the posts under way (each bounded by the
  // sender's time-out); posts not yet begun are not made.
  ~Delivery();
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

  // Starts the timer thread that makes the retries when they are due.
  void start();
  // Stops the timer and waits for the posts under way (each bounded by the
  // sender's time-out); nothing is posted or reported after it returns.
  void stop();
  // Makes the retries that are due now (what the timer thread does).
  void tick();

  // Queues the event for the registration and, when nothing is under way
  // or waiting for a retry there, posts it. The id comes back in done().
  void enqueue(const Registration &registration, std::string body, std::uint64_t eventId = 0);
  // Drops the registration's queue (it was deregistered); returns how many
  // events it held. A post under way ends unheeded.
  std::size_t forget(const Registration &registration);

  [[nodiscard]] std::vector<LaneStatus> status() const;
  [[nodiscard]] std::vector<WaitingEvents> waitingEvents() const;
  [[nodiscard]] std::size_t waiting() const; // over all registrations
  [[nodiscard]] std::size_t sending() const; // posts under way

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quarn::relayd
