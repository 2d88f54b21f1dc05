/*
 * Checks the text a metrics registry renders for a scrape, and the counts behind it. Counters and
 * histograms are updated through references the registry hands out at declaration, while gauge
 * values go into a separate GaugeReadings, keyed by the declared family, which is passed to
 * render. One table-driven test compares whole scrapes byte for byte; the others cover declaration
 * order, the bound on label values and concurrent updates.
 */
#include "reporting/metrics.hpp"

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::reporting {
namespace {

// A made-up service's scrape, one family per case.
TEST(Registry, RendersEachKindOfFamily) {
  struct Case {
    const char *name;
    void (*fill)(Registry &, GaugeReadings &);
    std::string expected;
  };
  // Every expected name starts with t_, the prefix given to the registry in the loop below, not
  // with the name as declared.
  const Case cases[] = {
      {"counter", [](Registry &r, GaugeReadings &) { r.counter("hits_total", "Hits.").add(3); },
       "# HELP t_hits_total Hits.\n# TYPE t_hits_total counter\nt_hits_total 3\n"},
      {"labelled counter in label order, escaped",
       [](Registry &r, GaugeReadings &) {
         // Series are added out of order on purpose: they must come out sorted by route, then by
         // code. Quote, backslash and newline in a value are escaped.
         CounterFamily &f = r.counterFamily(
             "calls_total", "Calls.",
             {{.name = "route", .bounds = std::nullopt}, {.name = "code", .bounds = std::nullopt}});
         f.add({"/b", "200"});
         f.add({"/a", "500"}, 2);
         f.add({"/a", "200"});
         f.add({"q\"\\\n", "200"});
       },
       "# HELP t_calls_total Calls.\n# TYPE t_calls_total counter\n"
       "t_calls_total{route=\"/a\",code=\"200\"} 1\n"
       "t_calls_total{route=\"/a\",code=\"500\"} 2\n"
       "t_calls_total{route=\"/b\",code=\"200\"} 1\n"
       "t_calls_total{route=\"q\\\"\\\\\\n\",code=\"200\"} 1\n"},
      {"bounded label: known, cut, unknown, other",
       [](Registry &r, GaugeReadings &) {
         // With two places for outside values, "abc" takes the first and the empty value, counted
         // as "unknown", the second. "late" and "later" then both land in "other", while "push"
         // needs no place because it is known.
         CounterFamily &f = r.counterFamily(
             "events_total", "Events.",
             {{.name = "type",
               .bounds = LabelBounds{.known = {"push"}, .maxOutside = 2, .maxBytes = 4}}});
         f.add({"abc\xC3\xA9"}); // cut before the two-byte character: "abc"
         f.add({""});
         f.add({"late"});
         f.add({"later"}); // cut to "late", which came too late as well
         f.add({"push"});
         f.add({"abc"});
       },
       "# HELP t_events_total Events.\n# TYPE t_events_total counter\n"
       "t_events_total{type=\"abc\"} 2\nt_events_total{type=\"other\"} 2\n"
       "t_events_total{type=\"push\"} 1\nt_events_total{type=\"unknown\"} 1\n"},
      {"histogram",
       [](Registry &r, GaugeReadings &) {
         // The bounds are given unsorted and must render ascending. Buckets are cumulative and
         // include their bound: 0.25 and 0.5 make 2, 0.75 makes 3, and 2.0 shows only in +Inf,
         // making 4.
         Histogram &h = r.histogram("wait_seconds", "Waits.", {1, 0.5});
         for (const double v : {0.5, 0.75, 2.0, 0.25})
           h.observe(v);
       },
       "# HELP t_wait_seconds Waits.\n# TYPE t_wait_seconds histogram\n"
       "t_wait_seconds_bucket{le=\"0.5\"} 2\nt_wait_seconds_bucket{le=\"1\"} 3\n"
       "t_wait_seconds_bucket{le=\"+Inf\"} 4\nt_wait_seconds_sum 3.5\nt_wait_seconds_count 4\n"},
      {"gauges in the order given, one without a reading",
       [](Registry &r, GaugeReadings &g) {
         const GaugeFamily &up = r.gauge("up", "Up.");
         const GaugeFamily &age = r.gauge("age_seconds", "Age.", {"peer"});
         // Never given a reading, so only its HELP and TYPE lines appear. A counter nobody added
         // to renders 0 instead, as the last case shows.
         r.gauge("idle", "Idle.");
         g.set(up, 1);
         g.add(age, {"z\"1"}, 1.5);
         g.add(age, {"a"}, std::numeric_limits<double>::infinity());
       },
       "# HELP t_up Up.\n# TYPE t_up gauge\nt_up 1\n"
       "# HELP t_age_seconds Age.\n# TYPE t_age_seconds gauge\n"
       "t_age_seconds{peer=\"z\\\"1\"} 1.5\nt_age_seconds{peer=\"a\"} +Inf\n"
       "# HELP t_idle Idle.\n# TYPE t_idle gauge\n"},
      {"help text escaped", [](Registry &r, GaugeReadings &) { r.counter("c", "one\\two\nthree"); },
       "# HELP t_c one\\\\two\\nthree\n# TYPE t_c counter\nt_c 0\n"},
  };
  for (const Case &c : cases) {
    // A fresh registry for each case, as the expected text is the whole scrape.
    Registry registry("t_");
    GaugeReadings gauges;
    c.fill(registry, gauges);
    EXPECT_EQ(registry.render(gauges), c.expected) << c.name;
  }
}

// Families come out in the order they were declared, whatever their kind.
TEST(Registry, KeepsTheDeclaredOrder) {
  // Declared against the alphabet, so that sorting by name would fail the test.
  Registry registry;
  registry.gauge("b", "B.");
  registry.counter("a", "A.");
  const std::string text = registry.render();
  EXPECT_LT(text.find("# HELP b "), text.find("# HELP a ")) << text;
}

// A sender that makes up a new value for every event grows the scrape by
// no more than the bound.
TEST(Registry, OutsideValuesStayBounded) {
  Registry registry;
  CounterFamily &f = registry.counterFamily(
      "e", "E.", {{.name = "type", .bounds = LabelBounds{.known = {"k"}, .maxOutside = 16}}});
  for (int i = 0; i < 1000; ++i)
    f.add({std::to_string(i) + std::string(10 * 1024, 'x')});
  f.add({"k"});
  f.add({"0" + std::string(10 * 1024, 'x')}); // seen before: its own series again
  const auto values = f.values();
  // The values starting 0 to 15 take the 16 places; with "k" and "other" that makes 18 series.
  EXPECT_EQ(values.size(), 18u);
  EXPECT_EQ(values.at({"k"}), 1u);
  EXPECT_EQ(values.at({"other"}), 1000u - 16u);
  EXPECT_EQ(values.at({"0" + std::string(kMaxLabelBytes - 1, 'x')}), 2u);
  EXPECT_LT(registry.render().size(), 4u * 1024);
}

// Each thread adds 1000 times, so two threads per label value give 2000. Observations alternate 0
// and 1, all within the bound 1, and sum to 500 per thread.
TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry registry;
  Counter &plain = registry.counter("c", "C.");
  CounterFamily &family =
      registry.counterFamily("f", "F.", {{.name = "l", .bounds = std::nullopt}});
  Histogram &histogram = registry.histogram("h", "H.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        plain.add();
        family.add({t % 2 == 0 ? "even" : "odd"});
        histogram.observe(i % 2);
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  EXPECT_EQ(plain.value(), 4000u);
  EXPECT_EQ(family.values().at({"even"}), 2000u);
  const Histogram::Snapshot s = histogram.snapshot();
  EXPECT_EQ(s.count, 4000u);
  EXPECT_EQ(s.cumulative.at(0), 4000u);
  EXPECT_EQ(s.sum, 2000);
}

} // namespace
} // namespace quarn::reporting
