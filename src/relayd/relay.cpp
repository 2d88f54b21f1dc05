/*
 * Carries a webhook delivery from its headers and raw body to the queues of the listeners that
 * take it. takeDelivery verifies and translates without the lock; takeEvent then checks, journals,
 * remembers and queues the event in one hold of State::mu. Each delivery ends in finish, which
 * counts and notes it. Delivery posts the events and reports back through the on... methods. The
 * calls go create, restore, start, stop: restore fills the queues before anything is posted, and
 * stop sets a flag that takeEvent and the registration calls check under mu before they use the
 * journal.
 */
#include "relayd/relay.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/quote.hpp"
#include "relayd/signature.hpp"
#include "relayd/translate.hpp"
#include "reporting/metrics.hpp"
#include "reporting/ring_buffer.hpp"

namespace quarn::relayd {
namespace {

// How much of an outside name (event, delivery id) the relay keeps.
constexpr std::size_t kMaxNameBytes = 64;

// Indexed by the enum's value, so the order must be that of DeliveryOutcome, and a new outcome
// needs its name at the same place.
constexpr std::string_view kOutcomeNames[] = {"accepted",          "ignored",     "duplicate",
                                              "invalid signature", "bad request", "unavailable"};

// At most kMaxNameBytes, cut on a character boundary.
std::string cutName(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t end = kMaxNameBytes;
  // name[64] exists here, as the name is longer than 64 bytes. While the first byte left out is a
  // UTF-8 continuation byte (10xxxxxx), the cut moves back: a three-byte character at bytes 63 to
  // 65 is left out whole, and 63 bytes remain.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
    --end;
  return std::string(name.substr(0, end));
}

// Registration fields as log lines show them.
std::string describe(const Registration &r) {
  std::string out = fmt::format("repo={}", quote(r.repo));
  if (r.issue != 0) out += fmt::format(" issue={}", r.issue);
  if (!r.branch.empty()) out += fmt::format(" branch={}", quote(r.branch));
  out += fmt::format(" url={}", quote(shownListenerUrl(r.url)));
  return out;
}

std::string seconds(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{}s", ms.count() / 1000);
  return fmt::format("{:.1f}s", static_cast<double>(ms.count()) / 1000.0);
}

// The counters /status shows, next to the metrics.
struct Counts {
  // Atomic because they are used outside mu: takeDelivery raises received before it locks, the
  // reports raise delivered, retried and dropped without it, and status reads them all unlocked.
  std::atomic<std::uint64_t> received{0}, accepted{0}, ignored{0}, duplicates{0},
      invalidSignatures{0}, badRequests{0}, unavailable{0}, delivered{0}, retried{0}, dropped{0},
      removed{0};
};

// The metrics' families, declared once.
struct Metrics {
  // Must stay the first member: members are initialized in the order they are declared, and the
  // references below come from calls on it.
  reporting::Registry registry{"quarn_relay_"};
  reporting::CounterFamily &received;
  reporting::Counter &signatureFailures;
  reporting::Counter &duplicates;
  reporting::Counter &delivered;
  reporting::Counter &retried;
  reporting::CounterFamily &dropped;
  reporting::Counter &removed;
  reporting::Histogram &latency;
  const reporting::GaugeFamily &waiting;
  const reporting::GaugeFamily &registrations;
  const reporting::GaugeFamily &sending;

  Metrics()
      : received(registry.counterFamily(
            "deliveries_received_total", "Forgejo deliveries received, by event and outcome.",
            {{.name = "event",
              .bounds = reporting::LabelBounds{.known = {"issue_comment", "pull_request",
                                                         "action_run_success", "action_run_failure",
                                                         "action_run_recover"}}},
             {.name = "outcome",
              .bounds = reporting::LabelBounds{.known = {"accepted", "ignored", "duplicate",
                                                         "invalid_signature", "bad_request",
                                                         "unavailable"}}}})),
        signatureFailures(registry.counter("signature_failures_total",
                                           "Deliveries refused for an invalid signature.")),
        duplicates(registry.counter("duplicates_total",
                                    "Deliveries whose id was seen before, not delivered again.")),
        delivered(registry.counter("events_delivered_total", "Events a listener took.")),
        retried(registry.counter("events_retried_total",
                                 "Failed posts to a listener, to be tried again.")),
        dropped(registry.counterFamily("events_dropped_total",
                                       "Events dropped, by reason (gave_up, overflow, removed).",
                                       {{.name = "reason"}})),
        removed(registry.counter("registrations_removed_total",
                                 "Registrations removed after their listener failed too long.")),
        latency(registry.histogram(
            "delivery_latency_seconds", "From an event's arrival to its listener's answer.",
            {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 600})),
        waiting(registry.gauge("events_waiting", "Events not yet delivered, over all listeners.")),
        registrations(registry.gauge("registrations", "Registrations standing.")),
        sending(registry.gauge("posts_in_flight", "Posts to listeners under way.")) {}
};

// Makes the label value from the shown name: "invalid signature" becomes "invalid_signature", as
// the known outcomes above spell it.
std::string metricOutcome(DeliveryOutcome outcome) {
  std::string name(deliveryOutcomeName(outcome));
  for (char &c : name)
    if (c == ' ') c = '_';
  return name;
}

} // namespace

std::string_view deliveryOutcomeName(DeliveryOutcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

// What the relay holds, and the steps that change it. registrations has a mutex of its own, so it
// can be read without mu, but each change to it is made under mu as well, which keeps it in line
// with the queues and the journal. Where both are held, mu is taken first.
struct Relay::State {
  RelayOptions options;
  RelaySeams seams;
  WallClock::time_point started;
  Metrics metrics;
  Counts counts;
  Registrations registrations;

  // Guards what follows, and keeps the journal's order the queues' order:
  // a delivery is checked, recorded and queued under it.
  mutable std::mutex mu;
  DuplicateWindow duplicates;
  // Starts at 1 because 0 marks a delivery that no registration takes.
  std::uint64_t nextEventId = 1;
  bool stopped = false;
  reporting::RingBuffer<DeliveryNote> last{kLastDeliveries};

  // Made last and gone first: its posts report to the members above.
  std::unique_ptr<Delivery> delivery;

  // The later initializers read the members, not o and s, which are moved from by then. This
  // relies on options and seams being declared before the members built from them.
  State(RelayOptions o, RelaySeams s)
      : options(std::move(o)), seams(std::move(s)), started(seams.wallNow()),
        registrations(options.maxRegistrations), duplicates(options.duplicates) {}

  Outcome finish(DeliveryNote note, Outcome outcome);
  Outcome takeEvent(DeliveryNote note, const slot::wakeupEvent &event);
  void onDelivered(std::chrono::milliseconds latency);
  void onRetrying(const Registration &r, const Error &error, std::chrono::milliseconds in);
  void onDropped(const Registration &r, DropReason reason);
  void onRemoved(const Registration &r, std::size_t events, const Error &last);
  void onDone(const Registration &r, std::uint64_t eventId);
  [[nodiscard]] WallClock::time_point wallTime(Delivery::SteadyClock::time_point at) const;
};

// With mu held: counts and notes a delivery's outcome.
Outcome Relay::State::finish(DeliveryNote note, Outcome outcome) {
  auto &counter = [&]() -> std::atomic<std::uint64_t> & {
    switch (note.outcome) {
    case DeliveryOutcome::accepted:
      return counts.accepted;
    case DeliveryOutcome::ignored:
      return counts.ignored;
    case DeliveryOutcome::duplicate:
      return counts.duplicates;
    case DeliveryOutcome::invalidSignature:
      return counts.invalidSignatures;
    case DeliveryOutcome::badRequest:
      return counts.badRequests;
    case DeliveryOutcome::unavailable:
      return counts.unavailable;
    }
    return counts.unavailable;
  }();
  // /status shows counts and /metrics the families, so both are raised here to stay in step. The
  // note is moved into last only after its event and outcome have been read.
  ++counter;
  metrics.received.add({note.event, metricOutcome(note.outcome)});
  if (note.outcome == DeliveryOutcome::invalidSignature) metrics.signatureFailures.add();
  if (note.outcome == DeliveryOutcome::duplicate) metrics.duplicates.add();
  last.push(std::move(note));
  return outcome;
}

// The order of the steps matters: the journal comes first, then the window, the number and the
// queues. A failed write therefore changes nothing in memory, and the same delivery sent again is
// not mistaken for a duplicate.
Outcome Relay::State::takeEvent(DeliveryNote note, const slot::wakeupEvent &event) {
  const std::string body = slot::wakeupEventJson(event).dump();
  std::lock_guard<std::mutex> lock(mu);
  if (stopped) {
    note.outcome = DeliveryOutcome::unavailable;
    note.detail = "the relay is stopping";
    return finish(std::move(note), {503, "the relay is stopping"});
  }
  if (duplicates.contains(note.id, note.at)) {
    seams.log.printf("relay: duplicate delivery {} ({}) not delivered again", quote(note.id),
                     quote(note.event));
    note.outcome = DeliveryOutcome::duplicate;
    return finish(std::move(note), {200, "duplicate delivery"});
  }
  const std::vector<Registration> takers = registrations.matching(event);
  // With no takers the journal still gets the delivery id, but id 0 tells it there is no event to
  // keep.
  const QueuedEvent queued{.id = takers.empty() ? 0 : nextEventId, .body = body};
  if (seams.journal) {
    if (auto ok = seams.journal->recordDelivery(note.id, note.at, queued, takers); !ok) {
      seams.log.printf("relay: delivery {} ({}) not taken: state file: {}", quote(note.id),
                       quote(note.event), ok.error().message());
      note.outcome = DeliveryOutcome::unavailable;
      note.detail = "state file unavailable";
      return finish(std::move(note), {503, "state file unavailable"});
    }
  }
  duplicates.remember(note.id, note.at);
  // With 7 as the next number and two takers, both queues get event 7 and the next event is 8;
  // with no takers, 7 stays free. Queuing under mu keeps each queue in the order of the numbers.
  if (!takers.empty()) ++nextEventId;
  for (const Registration &r : takers)
    delivery->enqueue(r, body, queued.id);
  seams.log.printf("relay: delivery {} ({} on {} #{}) queued for {} listener(s)", quote(note.id),
                   event.event, quote(event.repo), event.issue, takers.size());
  note.outcome = DeliveryOutcome::accepted;
  note.listeners = takers.size();
  return finish(std::move(note), {200, fmt::format("queued for {} listener(s)", takers.size())});
}

// This report and the next two take no lock, as they touch nothing that mu guards. takeEvent calls
// enqueue with mu held, so a report made from inside that call could not lock it again.
void Relay::State::onDelivered(std::chrono::milliseconds latency) {
  ++counts.delivered;
  metrics.delivered.add();
  // The histogram's bounds are in seconds: 250 ms is observed as 0.25.
  metrics.latency.observe(static_cast<double>(latency.count()) / 1000.0);
}

void Relay::State::onRetrying(const Registration &r, const Error &error,
                              std::chrono::milliseconds in) {
  ++counts.retried;
  metrics.retried.add();
  seams.log.printf("relay: delivery to {} failed: {}; retrying in {}", describe(r), error.message(),
                   seconds(in));
}

void Relay::State::onDropped(const Registration &r, DropReason reason) {
  ++counts.dropped;
  // Any reason other than gaveUp is counted and logged as overflow. Events lost along with their
  // registration are counted in onRemoved, under "removed".
  if (reason == DropReason::gaveUp) {
    metrics.dropped.add({"gave_up"});
    seams.log.printf("relay: dropped an event for {}: not delivered within {}", describe(r),
                     seconds(options.delivery.retryFor));
  } else {
    metrics.dropped.add({"overflow"});
    seams.log.printf("relay: dropped the oldest event for {}: more than {} waiting", describe(r),
                     options.delivery.maxPending);
  }
}

// Locks mu, so Delivery must not report a removal from inside a call made with mu held, such as
// enqueue or forget: one thread cannot lock a std::mutex twice.
void Relay::State::onRemoved(const Registration &r, std::size_t events, const Error &lastError) {
  std::lock_guard<std::mutex> lock(mu);
  // Once the relay is stopping, the registration stays in the list and in the journal, so a
  // restart can bring it back.
  if (stopped) return;
  (void)registrations.remove(r);
  if (seams.journal) {
    if (auto ok = seams.journal->removeRegistration(r); !ok) {
      seams.log.printf("relay: state file: removing a registration: {}", ok.error().message());
    }
  }
  ++counts.removed;
  metrics.removed.add();
  if (events > 0) {
    counts.dropped += events;
    metrics.dropped.add({"removed"}, events);
  }
  seams.log.printf("relay: removed the registration {}: its listener failed every attempt for "
                   "{} ({} event(s) dropped; last error: {})",
                   describe(r), seconds(options.delivery.dropAfter), events, lastError.message());
}

void Relay::State::onDone(const Registration &r, std::uint64_t eventId) {
  if (!seams.journal || eventId == 0) return;
  // If this fails, the journal may still list the event as waiting, and a restart would then queue
  // it again.
  if (auto ok = seams.journal->eventDone(r, eventId); !ok) {
    seams.log.printf("relay: state file: noting a delivered event: {}", ok.error().message());
  }
}

WallClock::time_point Relay::State::wallTime(Delivery::SteadyClock::time_point at) const {
  // A steady time has no calendar date, so its age is measured on the steady clock and taken off
  // the wall clock: a post made 30 s ago shows as now minus 30 s. The cast turns the age into the
  // wall clock's own ticks.
  const auto ago = seams.steadyNow() - at;
  return seams.wallNow() - std::chrono::duration_cast<WallClock::duration>(ago);
}

Relay::Relay(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The reports hold a plain pointer to State, so Delivery has to go while the rest of State is
// still whole.
Relay::~Relay() { state_->delivery.reset(); }

std::shared_ptr<Relay> Relay::create(RelayOptions options, RelaySeams seams) {
  auto state = std::make_shared<State>(std::move(options), std::move(seams));
  // A shared_ptr in the reports would close a cycle, State owning Delivery and Delivery owning
  // State, and neither would be freed. The plain pointer holds because State owns Delivery and
  // outlives it.
  State *s = state.get();
  DeliveryReport report{
      .delivered = [s](const Registration &,
                       std::chrono::milliseconds latency) { s->onDelivered(latency); },
      .retrying = [s](const Registration &r, const Error &error,
                      std::chrono::milliseconds in) { s->onRetrying(r, error, in); },
      .dropped = [s](const Registration &r, DropReason reason,
                     const std::string &) { s->onDropped(r, reason); },
      .removed = [s](const Registration &r, std::size_t events,
                     const Error &last) { s->onRemoved(r, events, last); },
      .done = [s](const Registration &r, std::uint64_t id) { s->onDone(r, id); }};
  state->delivery = std::make_unique<Delivery>(state->seams.sender, state->options.delivery,
                                               std::move(report), state->seams.steadyNow);
  return std::shared_ptr<Relay>(new Relay(std::move(state)));
}

// Belongs before start(), so that the old events stand in the queues ahead of new ones. Nothing is
// written to the journal here, since all of this was read from it.
void Relay::restore(const RelayState &restored) {
  State &s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  for (const Registration &r : restored.registrations)
    (void)s.registrations.add(r);
  for (const auto &[id, seen] : restored.seen)
    s.duplicates.restore(id, seen);
  // New numbers must lie above those the journal knows: a lastEventId of 41 gives 42, and a
  // waiting event 45 met below raises it to 46.
  s.nextEventId = std::max(s.nextEventId, restored.lastEventId + 1);
  for (const WaitingFor &waiting : restored.waiting) {
    for (const QueuedEvent &event : waiting.events) {
      s.delivery->enqueue(waiting.registration, event.body, event.id);
      s.nextEventId = std::max(s.nextEventId, event.id + 1);
    }
  }
}

void Relay::start() { state_->delivery->start(); }

void Relay::stop() {
  State &s = *state_;
  {
    // mu is let go before delivery->stop(), which waits for the posts under way: one of them may
    // report a removal, and onRemoved would wait for mu while this call waited for the post.
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.delivery->stop(); // its last reports may still use the journal
  std::lock_guard<std::mutex> lock(s.mu);
  s.seams.journal.reset();
}

Outcome Relay::takeDelivery(const net::Headers &headers, std::string_view body) {
  State &s = *state_;
  ++s.counts.received;
  // The cut names are the ones used from here on: the log, the translation, the duplicate window
  // and the journal see at most 64 bytes of each.
  DeliveryNote note{.at = s.seams.wallNow(),
                    .id = cutName(deliveryId(headers)),
                    .event = cutName(deliveryEventName(headers))};
  Result<std::string> payload = s.options.secrets.empty()
                                    ? deliveryPayload(headers, body)
                                    : verifiedPayload(headers, body, s.options.secrets);
  // With secrets set, any failure to get the payload is answered 401, whatever its cause. Without
  // them the error is passed on as a failed translation and ends in 400.
  if (!payload && !s.options.secrets.empty()) {
    s.seams.log.printf("relay: invalid signature on delivery {} ({})", quote(note.id),
                       quote(note.event));
    note.outcome = DeliveryOutcome::invalidSignature;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.finish(std::move(note), {401, "invalid signature"});
  }
  Result<Translation> translated = payload ? translateDelivery(note.event, *payload)
                                           : Result<Translation>(fail(payload.error()));
  if (!translated) {
    const std::string why = translated.error().message();
    s.seams.log.printf("relay: bad delivery {} ({}): {}", quote(note.id), quote(note.event), why);
    note.outcome = DeliveryOutcome::badRequest;
    note.detail = why;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.finish(std::move(note), {400, why});
  }
  // An ignored delivery is counted and noted, but its id goes neither to the duplicate window nor
  // to the journal, so the same one sent again is ignored again. With nothing to keep, it is
  // answered 200 even while the relay is stopping.
  if (const auto *ignored = std::get_if<Ignored>(&*translated)) {
    s.seams.log.printf("relay: ignored delivery {} ({}): {}", quote(note.id), quote(note.event),
                       ignored->reason);
    note.outcome = DeliveryOutcome::ignored;
    note.detail = ignored->reason;
    std::lock_guard<std::mutex> lock(s.mu);
    return s.finish(std::move(note), {200, "ignored: " + ignored->reason});
  }
  return s.takeEvent(std::move(note), std::get<slot::wakeupEvent>(*translated));
}

Outcome Relay::registerListener(std::string_view body) {
  State &s = *state_;
  auto registration = readRegistration(body);
  if (!registration) return {400, registration.error().message()};
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.stopped) return {503, "the relay is stopping"};
  if (s.stopped) return {503, "the relay is stopping"};
  Outcome outcome = s.registrations.add(*registration);
  if (outcome.status != 201) return outcome;
  if (s.seams.journal) {
    // A registration that could not be recorded is taken back; otherwise the listener's next try
    // would get "already registered" for something a restart forgets. mu is held throughout, so no
    // event is queued for it in between.
    if (auto ok = s.seams.journal->addRegistration(*registration); !ok) {
      (void)s.registrations.remove(*registration);
      s.seams.log.printf("relay: registration {} not taken: state file: {}",
                         describe(*registration), ok.error().message());
      return {503, "state file unavailable"};
    }
  }
  s.seams.log.printf("relay: registered {}", describe(*registration));
  return outcome;
}

Outcome Relay::deregisterListener(std::string_view body) {
  State &s = *state_;
  auto registration = readRegistration(body);
  if (!registration) return {400, registration.error().message()};
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.stopped) return {503, "the relay is stopping"};
  if (s.stopped) return {503, "the relay is stopping"};
  Outcome outcome = s.registrations.remove(*registration);
  if (outcome.status != 200) return outcome;
  // Done in the same hold of mu as the removal, so no delivery can queue an event for this
  // registration between the two.
  const std::size_t dropped = s.delivery->forget(*registration);
  if (s.seams.journal) {
    // The registration has already left the list and the queues, so a failed write is only logged
    // and the answer stays 200.
    if (auto ok = s.seams.journal->removeRegistration(*registration); !ok) {
      s.seams.log.printf("relay: state file: removing a registration: {}", ok.error().message());
    }
  }
  if (dropped > 0) {
    s.seams.log.printf("relay: deregistered {} ({} undelivered event(s) dropped)",
                       describe(*registration), dropped);
  } else {
    s.seams.log.printf("relay: deregistered {}", describe(*registration));
  }
  return outcome;
}

std::string Relay::registrationsJson() const { return state_->registrations.listJson(); }

// The lanes, the list, the counters and the last deliveries are read one after another, not in one
// hold of mu, so the figures can differ slightly while deliveries come in.
RelayStatus Relay::status() const {
  const State &s = *state_;
  RelayStatus out;
  out.version = s.options.version;
  out.started = s.started;
  std::unordered_map<std::string, LaneStatus> lanes;
  for (LaneStatus &lane : s.delivery->status()) {
    out.waiting += lane.waiting;
    lanes.emplace(registrationKey(lane.registration), std::move(lane));
  }
  for (const Registration &r : s.registrations.all()) {
    RegistrationStatus row{.registration = r};
    // A registration without a lane keeps the row's defaults: nothing waiting, not sending, no
    // times and no error.
    if (auto found = lanes.find(registrationKey(r)); found != lanes.end()) {
      const LaneStatus &lane = found->second;
      row.waiting = lane.waiting;
      row.sending = lane.sending;
      if (lane.lastDelivered) row.lastDelivered = s.wallTime(*lane.lastDelivered);
      if (lane.lastFailure) row.lastFailure = s.wallTime(*lane.lastFailure);
      row.lastError = lane.lastError;
    }
    out.registrations.push_back(std::move(row));
  }
  const Counts &c = s.counts;
  out.counters = {.received = c.received,
                  .accepted = c.accepted,
                  .ignored = c.ignored,
                  .duplicates = c.duplicates,
                  .invalidSignatures = c.invalidSignatures,
                  .badRequests = c.badRequests,
                  .unavailable = c.unavailable,
                  .delivered = c.delivered,
                  .retried = c.retried,
                  .dropped = c.dropped,
                  .removed = c.removed};
  std::lock_guard<std::mutex> lock(s.mu);
  out.deliveries = s.last.newestFirst();
  return out;
}

std::string Relay::metricsText() const {
  const State &s = *state_;
  reporting::GaugeReadings gauges;
  // The gauges are filled when asked for, from the queues and the list themselves, so no code has
  // to keep them up to date.
  gauges.set(s.metrics.waiting, static_cast<double>(s.delivery->waiting()));
  gauges.set(s.metrics.registrations, static_cast<double>(s.registrations.size()));
  gauges.set(s.metrics.sending, static_cast<double>(s.delivery->sending()));
  return s.metrics.registry.render(gauges);
}

// Reads only the version, set at creation, and takes no lock, so it answers while another call
// holds mu and also after stop().
std::string Relay::healthzJson() const {
  return nlohmann::json{
      {"service", kRelayServiceName}, {"status", "ok"}, {"version", state_->options.version}}
      .dump();
}

} // namespace quarn::relayd
