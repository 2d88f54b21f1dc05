/*
 * Creates the dispatcher's metric families in one registry and keeps pointers to them, so that
 * counting an event is a single add through a pointer. The constructor must fill those pointers
 * and the two per-enum series arrays before anything is counted. Two readers then draw on the same
 * families: counters() copies the current values into a plain struct, and render() writes the
 * scrape text. Gauge values are not stored between scrapes; render() receives them from its caller
 * each time.
 */
#include "engine/metrics.hpp"

namespace quarn::dispatcher {
namespace {

// The constructor makes series only for the kinds listed here. A new enumerator must be added to
// this list, and both this array and dispatchSeries_ enlarged; a kind left out would have a null
// pointer in its place, which countDispatch() dereferences.
constexpr std::array<DispatchKind, 3> kKinds{DispatchKind::newRequest, DispatchKind::followUp,
                                             DispatchKind::drain};
// The same holds for these reasons with refusedSeries_ and countRefused().
constexpr std::array<RefusalReason, 3> kRefusalReasons{
    RefusalReason::author, RefusalReason::queueFull, RefusalReason::busy};

// Relay event types come from outside: the known ones keep their series,
// at most kMaxOutsideLabelValues others have one.
reporting::Label eventTypeLabel() {
  // With 16 places for outside values, the 17th distinct unfamiliar type is counted under "other",
  // so a sender inventing types cannot grow the scrape without limit.
  return {.name = "type",
          .bounds = reporting::LabelBounds{
              .known = {kKnownEventTypes.begin(), kKnownEventTypes.end()},
              .maxOutside = kMaxOutsideLabelValues,
          }};
}

// The contact reasons are the dispatcher's own; the bound only guards
// against a mistake.
reporting::Label contactReasonLabel() {
  return {.name = "reason",
          .bounds = reporting::LabelBounds{.known = {}, .maxOutside = kMaxLabelValues}};
}

// Each series by its one label value.
std::map<std::string, std::uint64_t> byLabel(const reporting::CounterFamily &family) {
  // Only fit for families with exactly one label: front() ignores further labels, and emplace()
  // would keep just the first of two series sharing that value.
  std::map<std::string, std::uint64_t> out;
  for (const auto &[labels, count] : family.values())
    out.emplace(labels.front(), count);
  return out;
}

} // namespace

std::string_view dispatchKindName(DispatchKind kind) {
  switch (kind) {
  case DispatchKind::newRequest:
    return "new";
  case DispatchKind::followUp:
    return "follow_up";
  case DispatchKind::drain:
    return "drain";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "new";
}

std::string_view refusalReasonName(RefusalReason reason) {
  switch (reason) {
  case RefusalReason::author:
    return "author";
  case RefusalReason::queueFull:
    return "queue_full";
  case RefusalReason::busy:
    return "busy";
  }
  return "author";
}

Metrics::Metrics() {
  relayEvents_ = &registry_.counterFamily(
      "relay_events_total", "Events the relay delivered, by event type.", {eventTypeLabel()});
  claudeRequests_ = &registry_.counter("claude_requests_total", "/claude commands received.");
  dispatches_ = &registry_.counterFamily(
      "dispatches_total", "Requests handed to a slot, by kind (new, follow_up, drain).",
      {{.name = "kind", .bounds = std::nullopt}});
  queued_ = &registry_.counter("queued_total", "Requests queued because no slot was free.");
  stops_ = &registry_.counter("stops_total", "/claude stop commands carried out.");
  refused_ = &registry_.counterFamily("refused_total",
                                      "Requests turned away, by reason (author, queue_full, busy).",
                                      {{.name = "reason", .bounds = std::nullopt}});
  contactFailures_ = &registry_.counterFamily(
      "slot_contact_failures_total", "Failed contacts with a slot's wakeup listener, by reason.",
      {contactReasonLabel()});
  commentFailures_ =
      &registry_.counter("comment_failures_total", "Forgejo comments that could not be posted.");
  slots_ = &registry_.gauge("slots", "Configured slots by state (free, busy, down).", {"state"});
  queueLength_ = &registry_.gauge("queue_length", "Requests waiting for a free slot.");
  oldestQueued_ =
      &registry_.gauge("oldest_queued_age_seconds",
                       "Age of the oldest queued request in seconds (0 when the queue is empty).");
  slotBusySince_ = &registry_.gauge(
      "slot_busy_since_seconds", "Unix time at which the slot became busy, 0 while it is not busy.",
      {"slot"});
  acceptance_ = &registry_.histogram(
      "acceptance_seconds", "Time from a /claude event to the slot's acceptance of the request.",
      {kAcceptanceBuckets.begin(), kAcceptanceBuckets.end()});
  // Every kind and reason has its series from the start, at 0.
  for (const DispatchKind kind : kKinds)
    dispatchSeries_[static_cast<std::size_t>(kind)] =
        &dispatches_->series({dispatchKindName(kind)});
  for (const RefusalReason reason : kRefusalReasons) {
    refusedSeries_[static_cast<std::size_t>(reason)] =
        &refused_->series({refusalReasonName(reason)});
  }
}

// Intake calls this before any other check, so events it then ignores or refuses are included.
void Metrics::countRelayEvent(std::string_view type) { relayEvents_->add({type}); }
// Intake counts a command before checking the backlog, so one refused as busy appears both here
// and among the refusals.
void Metrics::countClaudeRequest() { claudeRequests_->add(); }
void Metrics::countDispatch(DispatchKind kind) {
  dispatchSeries_[static_cast<std::size_t>(kind)]->add();
}
void Metrics::countQueued() { queued_->add(); }
void Metrics::countStop() { stops_->add(); }
void Metrics::countRefused(RefusalReason reason) {
  refusedSeries_[static_cast<std::size_t>(reason)]->add();
}
void Metrics::countCommentFailure() { commentFailures_->add(); }

void Metrics::countSlotContactFailure(std::string_view reason) { contactFailures_->add({reason}); }

void Metrics::observeAcceptance(std::chrono::duration<double> elapsed) {
  // Intake stamps arrival with the wall clock, which can be set back, so a difference may be
  // negative. An elapsed time of -0.3 is recorded as 0 and lands in the first bucket (up to 0.1).
  acceptance_->observe(elapsed.count() < 0 ? 0 : elapsed.count());
}

MetricsCounters Metrics::counters() const {
  // The values are read one after another, not as one snapshot, so events counted meanwhile may
  // show in later fields but not in earlier ones.
  MetricsCounters c;
  c.relayEvents = byLabel(*relayEvents_);
  c.claudeRequests = claudeRequests_->value();
  c.dispatches = byLabel(*dispatches_);
  c.queued = queued_->value();
  c.stops = stops_->value();
  c.refusedByReason = byLabel(*refused_);
  // Summing the copy just taken, not the live family, keeps the total equal to its parts: author
  // 2, queue_full 1 and busy 4 give 7.
  for (const auto &[reason, count] : c.refusedByReason)
    c.refused += count;
  c.slotContactFailures = byLabel(*contactFailures_);
  c.commentFailures = commentFailures_->value();
  return c;
}

std::string Metrics::render(const MetricsGauges &gauges) const {
  reporting::GaugeReadings readings;
  readings.add(*slots_, {"busy"}, static_cast<double>(gauges.slotsBusy));
  readings.add(*slots_, {"down"}, static_cast<double>(gauges.slotsDown));
  readings.add(*slots_, {"free"}, static_cast<double>(gauges.slotsFree));
  readings.set(*queueLength_, static_cast<double>(gauges.queueLength));
  readings.set(*oldestQueued_, gauges.oldestQueuedSeconds);
  for (const auto &[slot, since] : gauges.slotBusySince)
    readings.add(*slotBusySince_, {slot}, since);
  return registry_.render(readings);
}

} // namespace quarn::dispatcher
