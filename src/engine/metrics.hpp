// The dispatcher's counters and one histogram, kept for GET /metrics (in the
// Prometheus text format) and for the "counters" of GET /status. Every
// method is safe to call from any thread, also while holding the
// dispatcher's lock: it takes only a lock of its own, briefly.
//
// Gauges are not kept here: the caller reads them from its state when a
// scrape comes (MetricsGauges) and render() writes them beside the rest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reporting/metrics.hpp"
#include "status/records.hpp"

namespace quarn::dispatcher {

// How a request reached a slot: a new /claude request, a follow-up to the
// slot already working on the issue, or a queued request taken by a drain.
enum class DispatchKind { newRequest, followUp, drain };
// "new", "follow_up", "drain": the `kind` label and the /status key.
[[nodiscard]] std::string_view dispatchKindName(DispatchKind kind);

// Why a request was turned away: the author policy did not admit it, the
// queue was full (in requests or in bytes), or too many events waited for a
// decision (503 "busy").
enum class RefusalReason { author, queueFull, busy };
// "author", "queue_full", "busy": the `reason` label.
[[nodiscard]] std::string_view refusalReasonName(RefusalReason reason);

// Label values that come from outside (the relay's event type): each is cut
// to at most kMaxLabelBytes (on a character boundary). The event types the
// dispatcher knows (kKnownEventTypes) always have series of their own;
// others take at most kMaxOutsideLabelValues more, and the rest are counted
// under "other" (an empty type under "unknown").
inline constexpr std::size_t kMaxLabelBytes = reporting::kMaxLabelBytes;
inline constexpr std::size_t kMaxOutsideLabelValues = 16;
inline constexpr std::array<std::string_view, 3> kKnownEventTypes{"action_run", "issue_comment",
                                                                  "pull_request_closed"};
// Kept for the slot contact reasons, which are the dispatcher's own.
inline constexpr std::size_t kMaxLabelValues = 32;

// Upper bounds (seconds) of the acceptance histogram's buckets; +Inf follows.
// A request that finds a free slot is accepted within a second or two; one
// that waits in the queue for a slot to finish takes minutes to hours.
inline constexpr std::array<double, 13> kAcceptanceBuckets{0.1, 0.25, 0.5, 1,   2.5,  5,   10,
                                                           30,  60,   300, 900, 1800, 3600};

class Metrics {
public:
  Metrics();

  // A relay event by its type (the Forgejo event header; "" counts as
  // "unknown").
  void countRelayEvent(std::string_view type);
  // A /claude command, stop included, as intake recognises it.
  void countClaudeRequest();
  void countDispatch(DispatchKind kind);
  void countQueued();
  void countStop();
  // A request turned away, and why.
  void countRefused(RefusalReason reason);
  // A failed contact with a slot, by a short reason such as "unreachable",
  // "healthz_status", "identity_mismatch", "identity_unproven",
  // "wakeup_status".
  void countSlotContactFailure(std::string_view reason);
  void countCommentFailure();
  // From the /claude event's arrival to the slot's acceptance of it.
  void observeAcceptance(std::chrono::duration<double> elapsed);

  [[nodiscard]] MetricsCounters counters() const;
  // The whole scrape: HELP and TYPE before each family, families in a fixed
  // order, label values escaped, ending in a newline.
  [[nodiscard]] std::string render(const MetricsGauges &gauges) const;

private:
  // The families, made by the constructor in the order the scrape lists
  // them; they live in the registry.
  reporting::Registry registry_{"quarn_dispatcher_"};
  reporting::CounterFamily *relayEvents_ = nullptr;
  reporting::Counter *claudeRequests_ = nullptr;
  reporting::CounterFamily *dispatches_ = nullptr;
  reporting::Counter *queued_ = nullptr;
  reporting::Counter *stops_ = nullptr;
  reporting::CounterFamily *refused_ = nullptr;
  reporting::CounterFamily *contactFailures_ = nullptr;
  reporting::Counter *commentFailures_ = nullptr;
  const reporting::GaugeFamily *slots_ = nullptr;
  const reporting::GaugeFamily *queueLength_ = nullptr;
  const reporting::GaugeFamily *oldestQueued_ = nullptr;
  const reporting::GaugeFamily *slotBusySince_ = nullptr;
  reporting::Histogram *acceptance_ = nullptr;
  // The series of each kind and reason, by the enum's value.
  std::array<reporting::Counter *, 3> dispatchSeries_{};
  std::array<reporting::Counter *, 3> refusedSeries_{};
};

// The content type of the scrape.
inline constexpr const auto &kMetricsContentType = reporting::kMetricsContentType;

} // namespace quarn::dispatcher
