// The relay: Forgejo's deliveries in, relay events out to the registered
// listeners. It checks a delivery's signature, turns it into a relay event,
// drops one seen before, records it (through the journal, when there is
// one) and queues it for every registration that takes it; the answer to
// Forgejo never waits for a listener. It keeps the registrations, counts
// what happens and remembers the last deliveries for /status. Outcomes are
// values; the HTTP service (relayservice) maps them to replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "net/headers.hpp"
#include "relayd/delivery.hpp"
#include "relayd/duplicates.hpp"
#include "relayd/journal.hpp"
#include "relayd/registrations.hpp"

namespace quarn::relayd {

// What GET /healthz answers: a relay tells itself apart from a listener
// (`slot`) or a Forgejo by its `service`.
inline constexpr std::string_view kRelayServiceName = "quarn-relay";

// The largest delivery body taken (Forgejo sends whole issue and
// repository objects); beyond it 413.
inline constexpr std::size_t kMaxDeliveryBytes = 5 * 1024 * 1024;

// How many of Forgejo's last deliveries /status shows.
inline constexpr std::size_t kLastDeliveries = 200;

struct RelayOptions {
  // The webhook's secrets; empty: deliveries are taken unsigned
  // (--insecure-unsigned).
  std::vector<std::string> secrets{};
  DeliveryOptions delivery{};
  DuplicateWindowOptions duplicates{};
  std::size_t maxRegistrations = Registrations::kDefaultMax;
  std::string version{}; // what /status and /healthz report
};

// What the relay reaches outside itself. The clocks are for tests.
struct RelaySeams {
  Sender sender{};
  std::shared_ptr<RelayJournal> journal{}; // none: nothing is kept
  Logger log{Logger::Writer{}};
  Delivery::Now steadyNow = [] { return Delivery::SteadyClock::now(); };
  std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
};

// One registration as /status shows it.
struct RegistrationStatus {
  Registration registration{}; // the URL as registered (masked when shown)
  std::size_t waiting = 0;     // the one under way included
  bool sending = false;
  std::optional<WallClock::time_point> lastDelivered{};
  std::optional<WallClock::time_point> lastFailure{};
  std::string lastError{};
};

// What became of one of Forgejo's deliveries.
enum class DeliveryOutcome {
  accepted,         // recorded, queued for `listeners` registrations
  ignored,          // an event or action the relay does not pass on
  duplicate,        // its id was seen within the window
  invalidSignature, // 401
  badRequest,       // 400: not JSON, or a member missing
  unavailable,      // 503: it could not be recorded
};
// "accepted", "ignored", "duplicate", "invalid signature", "bad request",
// "unavailable".
[[nodiscard]] std::string_view deliveryOutcomeName(DeliveryOutcome outcome);

struct DeliveryNote {
  WallClock::time_point at{};
  std::string id{};    // X-Forgejo-Delivery; empty when none
  std::string event{}; // X-Forgejo-Event as sent (cut to 64 bytes)
  DeliveryOutcome outcome = DeliveryOutcome::accepted;
  std::size_t listeners = 0; // registrations it was queued for
  std::string detail{};      // why ignored or refused
};

struct RelayCounters {
  std::uint64_t received = 0; // every POST /forgejo that reached the relay
  std::uint64_t accepted = 0;
  std::uint64_t ignored = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t invalidSignatures = 0;
  std::uint64_t badRequests = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t delivered = 0; // events a listener took
  std::uint64_t retried = 0;   // failed posts to be tried again
  std::uint64_t dropped = 0;   // events given up or pushed out
  std::uint64_t removed = 0;   // registrations removed for failing too long
};

struct RelayStatus {
  std::string version{};
  WallClock::time_point started{};
  std::vector<RegistrationStatus> registrations{}; // in the order they were made
  RelayCounters counters{};
  std::size_t waiting = 0;                // events waiting over all registrations
  std::vector<DeliveryNote> deliveries{}; // the last kLastDeliveries, newest first
};

class Relay {
public:
  // Nothing is posted before start().
  [[nodiscard]] static std::shared_ptr<Relay> create(RelayOptions options, RelaySeams seams);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // Takes back what the journal read at start: the registrations, the
  // events each waits for (queued again in their order) and the ids seen.
  void restore(const RelayState &state);
  // Starts posting, and the timer of the retries.
  void start();
  // At the service's end: waits for the posts under way, then lets the
  // journal go. Deliveries and registrations that come after it get 503
  // "the relay is stopping", so nothing is answered 200 unkept.
  void stop();

  // POST /forgejo: the delivery's headers and raw body.
  [[nodiscard]] Outcome takeDelivery(const net::Headers &headers, std::string_view body);
  // POST and DELETE /register: the registration body.
  [[nodiscard]] Outcome registerListener(std::string_view body);
  [[nodiscard]] Outcome deregisterListener(std::string_view body);

  // GET /registrations: the list as JSON, keys masked.
  [[nodiscard]] std::string registrationsJson() const;
  [[nodiscard]] RelayStatus status() const;
  // GET /metrics: the quarn_relay_* families in Prometheus' text format.
  [[nodiscard]] std::string metricsText() const;
  // GET /healthz: {"service":"quarn-relay","status":"ok","version":"..."}.
  [[nodiscard]] std::string healthzJson() const;

  struct State;

private:
  explicit Relay(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

} // namespace quarn::relayd
