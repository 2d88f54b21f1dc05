#include "dispatcher/metrics.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/test_tools.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

bool hasLine(const std::string &text, const std::string &line) {
  return text.find('\n' + line + '\n') != std::string::npos || text.starts_with(line + '\n');
}

void addTraffic(Metrics &m) {
  m.countRelayEvent("issue_comment");
  m.countRelayEvent("issue_comment");
  m.countRelayEvent("pull_request");
  m.countRelayEvent("");
  m.countClaudeRequest();
  m.countClaudeRequest();
  m.countDispatch(DispatchKind::newRequest);
  m.countDispatch(DispatchKind::drain);
  m.countQueued();
  m.countStop();
  m.countRefused();
  m.countSlotContactFailure("identity_mismatch");
  m.countSlotContactFailure("unre\"ach\\able\n");
  m.countCommentFailure();
  m.observeAcceptance(0.3s);
  m.observeAcceptance(4s);
  m.observeAcceptance(7200s);
}

TEST(Metrics, RendersCountersGaugesAndHistogramLines) {
  Metrics m;
  addTraffic(m);
  const std::string text = m.render({.slotsFree = 1,
                                     .slotsBusy = 2,
                                     .slotsDown = 0,
                                     .queueLength = 3,
                                     .oldestQueuedSeconds = 12.5});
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
           "quarn_dispatcher_refused_total 1",
           R"(quarn_dispatcher_slot_contact_failures_total{reason="identity_mismatch"} 1)",
           R"(quarn_dispatcher_slot_contact_failures_total{reason="unre\"ach\\able\n"} 1)",
           "quarn_dispatcher_comment_failures_total 1",
           "# TYPE quarn_dispatcher_slots gauge",
           R"(quarn_dispatcher_slots{state="busy"} 2)",
           R"(quarn_dispatcher_slots{state="down"} 0)",
           R"(quarn_dispatcher_slots{state="free"} 1)",
           "quarn_dispatcher_queue_length 3",
           "quarn_dispatcher_oldest_queued_age_seconds 12.5",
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
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(Metrics, CountersSnapshotHasEveryDispatchKind) {
  const MetricsCounters c = Metrics{}.counters();
  ASSERT_EQ(c.dispatches.size(), 3u);
  EXPECT_EQ(c.dispatches.at("new"), 0u);
  EXPECT_EQ(c.dispatches.at("follow_up"), 0u);
  EXPECT_EQ(c.dispatches.at("drain"), 0u);
  EXPECT_TRUE(c.relayEvents.empty());
}

TEST(Metrics, LabelValuesBeyondTheCapCountAsOther) {
  Metrics m;
  for (std::size_t i = 0; i < kMaxLabelValues + 5; ++i)
    m.countRelayEvent("type" + std::to_string(i));
  m.countRelayEvent("type0"); // a known value still counts under its own name
  const MetricsCounters c = m.counters();
  EXPECT_EQ(c.relayEvents.size(), kMaxLabelValues + 1);
  EXPECT_EQ(c.relayEvents.at("other"), 5u);
  EXPECT_EQ(c.relayEvents.at("type0"), 2u);
}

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
  const std::string text = m.render({.slotsFree = 2, .oldestQueuedSeconds = 0});
  // promtool reads the scrape on its standard input.
  auto run = proc::runProcess({.argv = {"promtool", "check", "metrics"}, .input = text});
  if (!run)
    QUARN_SKIP_WITHOUT_TOOL(
        "promtool is not installed (Debian package prometheus): " << run.error().message());
  EXPECT_TRUE(run->success()) << run->out << run->err << "\n" << text;
  EXPECT_EQ(run->out + run->err, "") << text;
}

} // namespace
} // namespace quarn::dispatcher
