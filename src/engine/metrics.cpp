#include "engine/metrics.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kPrefix = "quarn_dispatcher_";

constexpr std::array<DispatchKind, 3> kKinds{DispatchKind::newRequest, DispatchKind::followUp,
                                             DispatchKind::drain};
constexpr std::array<RefusalReason, 3> kRefusalReasons{
    RefusalReason::author, RefusalReason::queueFull, RefusalReason::busy};

// At most kMaxLabelBytes of the text, cut before a character that would
// pass it.
std::string_view cutLabel(std::string_view text) {
  if (text.size() <= kMaxLabelBytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decodeRune(text, end).size;
    if (next > kMaxLabelBytes) break;
    end = next;
  }
  return text.substr(0, end);
}

bool knownEventType(std::string_view type) {
  for (const std::string_view known : kKnownEventTypes) {
    if (type == known) return true;
  }
  return false;
}

// A label value in the text format: backslash, double quote and line feed
// escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A sample value: integers as they are, others the shortest way that reads
// back the same.
std::string sampleValue(double value) {
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

void family(std::string &out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name, type);
}

void sample(std::string &out, std::string_view name, std::uint64_t value) {
  out += fmt::format("{}{} {}\n", kPrefix, name, value);
}

void labelled(std::string &out, std::string_view name, std::string_view label,
              const std::map<std::string, std::uint64_t> &values) {
  for (const auto &[value, count] : values)
    out += fmt::format("{}{}{{{}=\"{}\"}} {}\n", kPrefix, name, label, labelValue(value), count);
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
  return "new";
}

void Metrics::bump(LabelCounts &counts, std::string_view label) {
  if (label.empty()) label = "unknown";
  if (auto found = counts.find(label); found != counts.end()) {
    ++found->second;
    return;
  }
  if (counts.size() >= kMaxLabelValues) label = "other";
  ++counts[std::string(label)];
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

void Metrics::countRelayEvent(std::string_view type) {
  const std::lock_guard lock(mu_);
  bumpRelayEvent(type);
}

void Metrics::bumpRelayEvent(std::string_view type) {
  if (type.empty()) type = "unknown";
  if (auto found = relayEvents_.find(type); found != relayEvents_.end()) {
    ++found->second;
    return;
  }
  if (knownEventType(type)) {
    ++relayEvents_[std::string(type)];
    return;
  }
  type = cutLabel(type);
  if (auto found = relayEvents_.find(type); found != relayEvents_.end()) {
    ++found->second;
    return;
  }
  // Outside types hold at most their own share of series, "unknown" and
  // "other" among them; the known types' series are never taken.
  std::size_t outside = 0;
  for (const auto &[label, count] : relayEvents_)
    outside += knownEventType(label) ? 0 : 1;
  if (outside >= kMaxOutsideLabelValues) type = "other";
  ++relayEvents_[std::string(type)];
}

void Metrics::countClaudeRequest() { ++claudeRequests_; }
void Metrics::countDispatch(DispatchKind kind) { ++dispatches_[static_cast<std::size_t>(kind)]; }
void Metrics::countQueued() { ++queued_; }
void Metrics::countStop() { ++stops_; }
void Metrics::countRefused(RefusalReason reason) { ++refused_[static_cast<std::size_t>(reason)]; }
void Metrics::countCommentFailure() { ++commentFailures_; }

void Metrics::countSlotContactFailure(std::string_view reason) {
  const std::lock_guard lock(mu_);
  bump(contactFailures_, reason);
}

void Metrics::observeAcceptance(std::chrono::duration<double> elapsed) {
  const double seconds = elapsed.count() < 0 ? 0 : elapsed.count();
  const std::lock_guard lock(mu_);
  ++acceptanceCount_;
  acceptanceSum_ += seconds;
  for (std::size_t i = 0; i < kAcceptanceBuckets.size(); ++i) {
    if (seconds <= kAcceptanceBuckets[i]) {
      ++bucketCounts_[i];
      break;
    }
  }
}

MetricsCounters Metrics::counters() const {
  MetricsCounters c;
  c.claudeRequests = claudeRequests_;
  c.queued = queued_;
  c.stops = stops_;
  for (const RefusalReason reason : kRefusalReasons) {
    const std::uint64_t n = refused_[static_cast<std::size_t>(reason)];
    c.refusedByReason[std::string(refusalReasonName(reason))] = n;
    c.refused += n;
  }
  c.commentFailures = commentFailures_;
  for (const DispatchKind kind : kKinds)
    c.dispatches[std::string(dispatchKindName(kind))] = dispatches_[static_cast<std::size_t>(kind)];
  const std::lock_guard lock(mu_);
  c.relayEvents.insert(relayEvents_.begin(), relayEvents_.end());
  c.slotContactFailures.insert(contactFailures_.begin(), contactFailures_.end());
  return c;
}

std::string Metrics::render(const MetricsGauges &gauges) const {
  const MetricsCounters c = counters();
  std::array<std::uint64_t, kAcceptanceBuckets.size()> buckets{};
  std::uint64_t count = 0;
  double sum = 0;
  {
    const std::lock_guard lock(mu_);
    buckets = bucketCounts_;
    count = acceptanceCount_;
    sum = acceptanceSum_;
  }

  std::string out;
  family(out, "relay_events_total", "counter", "Events the relay delivered, by event type.");
  labelled(out, "relay_events_total", "type", c.relayEvents);
  family(out, "claude_requests_total", "counter", "/claude commands received.");
  sample(out, "claude_requests_total", c.claudeRequests);
  family(out, "dispatches_total", "counter",
         "Requests handed to a slot, by kind (new, follow_up, drain).");
  labelled(out, "dispatches_total", "kind", c.dispatches);
  family(out, "queued_total", "counter", "Requests queued because no slot was free.");
  sample(out, "queued_total", c.queued);
  family(out, "stops_total", "counter", "/claude stop commands carried out.");
  sample(out, "stops_total", c.stops);
  family(out, "refused_total", "counter",
         "Requests turned away, by reason (author, queue_full, busy).");
  labelled(out, "refused_total", "reason", c.refusedByReason);
  family(out, "slot_contact_failures_total", "counter",
         "Failed contacts with a slot's wakeup listener, by reason.");
  labelled(out, "slot_contact_failures_total", "reason", c.slotContactFailures);
  family(out, "comment_failures_total", "counter", "Forgejo comments that could not be posted.");
  sample(out, "comment_failures_total", c.commentFailures);

  family(out, "slots", "gauge", "Configured slots by state (free, busy, down).");
  out += fmt::format("{0}slots{{state=\"busy\"}} {1}\n{0}slots{{state=\"down\"}} {2}\n"
                     "{0}slots{{state=\"free\"}} {3}\n",
                     kPrefix, gauges.slotsBusy, gauges.slotsDown, gauges.slotsFree);
  family(out, "queue_length", "gauge", "Requests waiting for a free slot.");
  sample(out, "queue_length", gauges.queueLength);
  family(out, "oldest_queued_age_seconds", "gauge",
         "Age of the oldest queued request in seconds (0 when the queue is empty).");
  out += fmt::format("{}oldest_queued_age_seconds {}\n", kPrefix,
                     sampleValue(gauges.oldestQueuedSeconds));
  family(out, "slot_busy_since_seconds", "gauge",
         "Unix time at which the slot became busy, 0 while it is not busy.");
  for (const auto &[slot, since] : gauges.slotBusySince) {
    out += fmt::format("{}slot_busy_since_seconds{{slot=\"{}\"}} {}\n", kPrefix, labelValue(slot),
                       sampleValue(since));
  }

  family(out, "acceptance_seconds", "histogram",
         "Time from a /claude event to the slot's acceptance of the request.");
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kAcceptanceBuckets.size(); ++i) {
    cumulative += buckets[i];
    out += fmt::format("{}acceptance_seconds_bucket{{le=\"{}\"}} {}\n", kPrefix,
                       sampleValue(kAcceptanceBuckets[i]), cumulative);
  }
  out += fmt::format("{}acceptance_seconds_bucket{{le=\"+Inf\"}} {}\n", kPrefix, count);
  out += fmt::format("{}acceptance_seconds_sum {}\n", kPrefix, sampleValue(sum));
  out += fmt::format("{}acceptance_seconds_count {}\n", kPrefix, count);
  return out;
}

} // namespace quarn::dispatcher
