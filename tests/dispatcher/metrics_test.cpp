/*
 * Checks both ways of reading a Metrics object: counters() for a snapshot of the counts and
 * render() for the text of a scrape. The tests feed the object with count and observe calls, which
 * add up inside it, while the gauge values are handed to render() by the caller each time. Event
 * types come from outside, so several tests pin down how their labels are cut, capped and escaped.
 * The last two tests count from several threads at once and hand a scrape to promtool.
 */
#include "engine/metrics.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/test_tools.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

// Matches a whole line, as a plain search for "x_total 1" would also succeed on "x_total 12". The
// second half covers the first line of the text, which has no line break before it.
bool hasLine(const std::string &text, const std::string &line) {
  return text.find('\n' + line + '\n') != std::string::npos || text.starts_with(line + '\n');
}

// The expected lines of the render test are the totals of these calls, so a change here changes
// them too. Follow-up dispatches and author refusals are left out, which lets that test see their
// series at 0.
void addTraffic(Metrics &m) {
  m.countRelayEvent("issue_comment");
  m.countRelayEvent("issue_comment");
  m.countRelayEvent("pull_request");
  // An empty type is rendered under the label "unknown".
  m.countRelayEvent("");
  m.countClaudeRequest();
  m.countClaudeRequest();
  m.countDispatch(DispatchKind::newRequest);
  m.countDispatch(DispatchKind::drain);
  m.countQueued();
  m.countStop();
  m.countRefused(RefusalReason::queueFull);
  m.countRefused(RefusalReason::busy);
  m.countRefused(RefusalReason::busy);
  m.countSlotContactFailure("identity_mismatch");
  // Holds the three characters that a label value must escape: the quote, the backslash and the
  // line break.
  m.countSlotContactFailure("unre\"ach\\able\n");
  m.countCommentFailure();
  // Buckets are cumulative: 0.3 s is missing from le="0.25" and present from le="0.5", 4 s is in
  // by le="5", and 7200 s is only in le="+Inf". That gives 0, 1, 2, 2, 3 and a sum of 7204.3.
  m.observeAcceptance(0.3s);
  m.observeAcceptance(4s);
  m.observeAcceptance(7200s);
}

TEST(Metrics, RendersCountersGaugesAndHistogramLines) {
  Metrics m;
  addTraffic(m);
  // The busy time of slot-1 needs eleven digits; a stream's default precision of six would print
  // 1.8e+09.
  const std::string text =
      m.render({.slotsFree = 1,
                .slotsBusy = 2,
                .slotsDown = 0,
                .queueLength = 3,
                .oldestQueuedSeconds = 12.5,
                .slotBusySince = {{"slot-1", 1'800'000'000.5}, {"slot-2", 0}}});
  // Each line is looked up on its own, so the order of the lines is not checked.
  for (const char *line : {
           "# HELP quarn_dispatcher_relay_events_total Events the relay delivered, by event type.",
           "# TYPE quarn_dispatcher_relay_events_total counter",
           R"(quarn_dispatcher_relay_events_total{type="issue_comment"} 2)",
           R"(quarn_dispatcher_relay_events_total{type="pull_request"} 1)",
           R"(quarn_dispatcher_relay_events_total{type="unknown"} 1)",
           "quarn_dispatcher_claude_requests_total 2",
           R"(quarn_dispatcher_dispatches_total{kind="drain"} 1)",
           R"(quarn_dispatcher_dispatches_total{kind="follow_up"} 0)",
           R"(quarn_dispatcher_dispatches_total{kind="new"} 1)",
           "quarn_dispatcher_queued_total 1",
           "quarn_dispatcher_stops_total 1",
           "# HELP quarn_dispatcher_refused_total Requests turned away, by reason (author, "
           "queue_full, busy).",
           R"(quarn_dispatcher_refused_total{reason="author"} 0)",
           R"(quarn_dispatcher_refused_total{reason="busy"} 2)",
           R"(quarn_dispatcher_refused_total{reason="queue_full"} 1)",
           R"(quarn_dispatcher_slot_contact_failures_total{reason="identity_mismatch"} 1)",
           R"(quarn_dispatcher_slot_contact_failures_total{reason="unre\"ach\\able\n"} 1)",
           "quarn_dispatcher_comment_failures_total 1",
           "# TYPE quarn_dispatcher_slots gauge",
           R"(quarn_dispatcher_slots{state="busy"} 2)",
           R"(quarn_dispatcher_slots{state="down"} 0)",
           R"(quarn_dispatcher_slots{state="free"} 1)",
           "quarn_dispatcher_queue_length 3",
           "quarn_dispatcher_oldest_queued_age_seconds 12.5",
           "# HELP quarn_dispatcher_slot_busy_since_seconds Unix time at which the slot became "
           "busy, 0 while it is not busy.",
           "# TYPE quarn_dispatcher_slot_busy_since_seconds gauge",
           R"(quarn_dispatcher_slot_busy_since_seconds{slot="slot-1"} 1800000000.5)",
           R"(quarn_dispatcher_slot_busy_since_seconds{slot="slot-2"} 0)",
           "# TYPE quarn_dispatcher_acceptance_seconds histogram",
           R"(quarn_dispatcher_acceptance_seconds_bucket{le="0.25"} 0)",
           R"(quarn_dispatcher_acceptance_seconds_bucket{le="0.5"} 1)",
           R"(quarn_dispatcher_acceptance_seconds_bucket{le="5"} 2)",
           R"(quarn_dispatcher_acceptance_seconds_bucket{le="3600"} 2)",
           R"(quarn_dispatcher_acceptance_seconds_bucket{le="+Inf"} 3)",
           "quarn_dispatcher_acceptance_seconds_sum 7204.3",
           "quarn_dispatcher_acceptance_seconds_count 3",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << "missing: " << line << "\nin:\n" << text;
  }
  // The text format wants a line break after the last line as well.
  EXPECT_TRUE(text.ends_with("\n"));
}

// Dispatch kinds are a fixed set and stand at 0 from the start; an event type gets its entry when
// it is first counted.
TEST(Metrics, CountersSnapshotHasEveryDispatchKind) {
  const MetricsCounters c = Metrics{}.counters();
  ASSERT_EQ(c.dispatches.size(), 3u);
  EXPECT_EQ(c.dispatches.at("new"), 0u);
  EXPECT_EQ(c.dispatches.at("follow_up"), 0u);
  EXPECT_EQ(c.dispatches.at("drain"), 0u);
  EXPECT_TRUE(c.relayEvents.empty());
}

// With five types more than the cap, the last five share "other", so the map ends with the cap
// plus one entry.
TEST(Metrics, LabelValuesBeyondTheCapCountAsOther) {
  Metrics m;
  for (std::size_t i = 0; i < kMaxOutsideLabelValues + 5; ++i)
    m.countRelayEvent("type" + std::to_string(i));
  m.countRelayEvent("type0"); // a value seen before still counts under its own name
  const MetricsCounters c = m.counters();
  EXPECT_EQ(c.relayEvents.size(), kMaxOutsideLabelValues + 1);
  EXPECT_EQ(c.relayEvents.at("other"), 5u);
  EXPECT_EQ(c.relayEvents.at("type0"), 2u);
}

// Outside event types, long ones included, neither grow the scrape without
// bound nor take the series of the types the dispatcher handles.
TEST(Metrics, OutsideEventTypesAreCutAndLeaveKnownTypesTheirSeries) {
  Metrics m;
  // A cut never splits a character: 63 bytes and then a 2-byte one keep 63.
  m.countRelayEvent(std::string(63, 'x') + "é" + "tail");
  // The number in front keeps the 40 names distinct after the cut. Together with the name above
  // they make 41 outside types.
  for (int i = 0; i < 40; ++i)
    m.countRelayEvent(std::to_string(i) + std::string(60 * 1024, 'x'));
  // Counted last, when the outside names have used up the cap: the known types must still get
  // their own series.
  for (const std::string_view known : kKnownEventTypes)
    m.countRelayEvent(known);
  const MetricsCounters c = m.counters();
  for (const std::string_view known : kKnownEventTypes)
    EXPECT_EQ(c.relayEvents.at(std::string(known)), 1u) << known;
  EXPECT_EQ(c.relayEvents.size(), kKnownEventTypes.size() + kMaxOutsideLabelValues + 1);
  // Needs a cap below 41; the subtraction is unsigned and would wrap past it.
  EXPECT_EQ(c.relayEvents.at("other"), 41u - kMaxOutsideLabelValues);
  for (const auto &[label, count] : c.relayEvents)
    EXPECT_LE(label.size(), kMaxLabelBytes) << label;
  EXPECT_EQ(c.relayEvents.count(std::string(63, 'x')), 1u);
  // One-byte characters fill the limit exactly, unlike the name that ends before its 2-byte
  // character.
  EXPECT_EQ(c.relayEvents.count("0" + std::string(kMaxLabelBytes - 1, 'x')), 1u);
  // Uncut, the 40 names alone would take about 2.4 MB.
  EXPECT_LT(m.render({}).size(), 8u * 1024);
}

// Four threads of 1000 rounds must give exactly 4000; a lost update would show as a smaller
// number.
TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 1000; ++i) {
        m.countClaudeRequest();
        m.countRelayEvent("issue_comment");
        m.observeAcceptance(1s);
      }
    });
  }
  // The joins come before the reads, so the totals are final and no thread still uses m.
  for (auto &thread : threads)
    thread.join();
  const MetricsCounters c = m.counters();
  EXPECT_EQ(c.claudeRequests, 4000u);
  EXPECT_EQ(c.relayEvents.at("issue_comment"), 4000u);
  EXPECT_TRUE(hasLine(m.render({}), "quarn_dispatcher_acceptance_seconds_count 4000"));
}

TEST(Metrics, PromtoolAcceptsTheScrape) {
  Metrics m;
  addTraffic(m);
  m.countRelayEvent("weird \"type\"\\\n" + std::string(100, 'y'));
  const std::string text =
      m.render({.slotsFree = 2,
                .oldestQueuedSeconds = 0,
                .slotBusySince = {{"quarn-slot-1", 1'800'000'000}, {"quarn-slot-2", 0}}});
  // promtool reads the scrape on its standard input.
  auto run = proc::runProcess({.argv = {"promtool", "check", "metrics"}, .input = text});
  // No result means that the tool could not be run, which skips the test; a scrape that promtool
  // rejects shows in the exit status below.
  if (!run)
    QUARN_SKIP_WITHOUT_TOOL(
        "promtool is not installed (Debian package prometheus): " << run.error().message());
  EXPECT_TRUE(run->success()) << run->out << run->err << "\n" << text;
  // Output fails the test even when the exit status is 0, so remarks on style count too.
  EXPECT_EQ(run->out + run->err, "") << text;
}

} // namespace
} // namespace quarn::dispatcher
