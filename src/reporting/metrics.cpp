/*
 * Counts events and writes them out as a text scrape. A Registry owns the metric families and
 * hands out references that callers count through. On a scrape, render walks the families in the
 * order they were declared, copies counter and histogram values out of their objects, and takes
 * gauge values from the GaugeReadings passed in. Labelled counters and histograms each guard their
 * state with their own mutex, while the registry's list has none, so declaring has to be finished
 * before other threads use it.
 */
#include "reporting/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quarn::reporting {
namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kOther = "other";

// At most max bytes of the text, cut before a character that would pass it.
std::string_view cutLabel(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = 0;
  // Steps by whole characters and stops before the one that would pass max. With max 4, "abc"
  // followed by a two-byte character would reach 5 bytes, so "abc" is returned. The result is a
  // view into the caller's text.
  while (end < text.size()) {
    const std::size_t next = end + decodeRune(text, end).size;
    if (next > max) break;
    end = next;
  }
  return text.substr(0, end);
}

// A label value in the text format: backslash, double quote and line feed
// escaped.
void appendLabelValue(std::string &out, std::string_view value) {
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
}

// A HELP text: backslash and line feed escaped.
std::string helpText(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// A sample value: integers as they are, others the shortest way that reads
// back the same; NaN and the infinities as the format writes them.
std::string sampleValue(double value) {
  // NaN and the infinities are handled first because JSON has no numbers for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  std::string out;
  appendJsonNumber(out, value);
  return out;
}

// {a="x",b="y"}, or nothing without labels.
template <typename Names> std::string labelSet(const Names &names, const LabelValues &values) {
  // Names may be Label objects or plain strings, so counter and gauge families share this code. A
  // name without a value gets an empty one, and values beyond the names are ignored.
  if (names.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    if constexpr (std::is_same_v<typename Names::value_type, Label>) {
      out += names[i].name;
    } else {
      out += names[i];
    }
    out += "=\"";
    if (i < values.size()) appendLabelValue(out, values[i]);
    out += '"';
  }
  out += '}';
  return out;
}

void renderHistogram(std::string &out, std::string_view name, const Histogram &histogram) {
  // One snapshot serves all the lines, so buckets, sum and count agree even while other threads
  // observe.
  const Histogram::Snapshot s = histogram.snapshot();
  const std::vector<double> &bounds = histogram.bounds();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out +=
        fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, sampleValue(bounds[i]), s.cumulative[i]);
  }
  // The last bucket is the full count, which includes values above the highest bound. With bounds
  // 1 and 5 and observations 0.5, 3 and 9, the buckets read 1, 2 and 3.
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, s.count);
  out += fmt::format("{}_sum {}\n", name, sampleValue(s.sum));
  out += fmt::format("{}_count {}\n", name, s.count);
}

} // namespace

// outside_ is sized from labels_, not from the moved-from parameter; this relies on labels_ being
// declared first in the class.
CounterFamily::CounterFamily(std::vector<Label> labels)
    : labels_(std::move(labels)), outside_(labels_.size()) {}

// The caller must hold mu_, since this reads and fills outside_. The view returned points into the
// caller's text or at a constant, so it must be used before that text goes away.
std::string_view CounterFamily::boundedValue(std::size_t i, std::string_view value) {
  if (!labels_[i].bounds) return value;
  const LabelBounds &bounds = *labels_[i].bounds;
  // An empty value is counted as "unknown", which is never cut.
  const bool empty = value.empty();
  if (empty) value = kUnknown;
  // Known values are matched before the cut, so one longer than maxBytes still keeps its own
  // series.
  if (std::find(bounds.known.begin(), bounds.known.end(), value) != bounds.known.end())
    return value;
  if (!empty) value = cutLabel(value, bounds.maxBytes);
  std::set<std::string, std::less<>> &outside = outside_[i];
  // A value already admitted keeps its series after the places run out. With maxOutside 2, "a" and
  // "b" are admitted, "c" is counted under "other", and a later "a" is still "a". An empty value
  // can end up under "other" as well, if "unknown" is neither known nor admitted by then.
  if (outside.contains(value)) return value;
  if (outside.size() >= bounds.maxOutside) return kOther;
  outside.emplace(value);
  return value;
}

Counter &CounterFamily::series(std::span<const std::string_view> values) {
  std::vector<std::string_view> key(labels_.size());
  const std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = boundedValue(i, i < values.size() ? values[i] : std::string_view{});
  // The look-up compares views, so strings are copied only for a new series. The returned
  // reference outlives the lock because a std::map does not move its elements when it grows.
  if (auto found = series_.find(key); found != series_.end()) return found->second;
  return series_.try_emplace(LabelValues(key.begin(), key.end())).first->second;
}

std::map<LabelValues, std::uint64_t> CounterFamily::values() const {
  std::map<LabelValues, std::uint64_t> out;
  // The lock keeps the set of series still while it is copied. Adding through a reference obtained
  // earlier does not take it, so counts may go on rising during the loop.
  const std::lock_guard lock(mu_);
  for (const auto &[labels, counter] : series_)
    out.emplace(labels, counter.value());
  return out;
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}

// A NaN is dropped because adding it would leave the sum NaN from then on.
void Histogram::observe(double value) {
  if (std::isnan(value)) return;
  // Finds the first bound not below the value, so a value equal to a bound belongs to that bound's
  // bucket. With bounds 0.1, 0.5 and 1, the value 0.5 goes to the second bucket, and 2 to none,
  // raising just count and sum. bounds_ does not change after construction, so the search needs no
  // lock.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  const std::lock_guard lock(mu_);
  ++count_;
  sum_ += value;
  if (bucket != bounds_.end()) ++counts_[static_cast<std::size_t>(bucket - bounds_.begin())];
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  {
    const std::lock_guard lock(mu_);
    s.cumulative = counts_;
    s.count = count_;
    s.sum = sum_;
  }
  // Running totals are made on the copy, after the lock is released: counts 2, 0, 3 become 2, 2,
  // 5.
  for (std::size_t i = 1; i < s.cumulative.size(); ++i)
    s.cumulative[i] += s.cumulative[i - 1];
  return s;
}

// Readings are keyed by the family's address, so pass the reference that Registry::gauge returned;
// a copy of the family would not be found by render.
void GaugeReadings::add(const GaugeFamily &family, LabelValues labels, double value) {
  samples_[&family].push_back({std::move(labels), value});
}

const std::vector<GaugeReadings::Sample> &GaugeReadings::of(const GaugeFamily &family) const {
  // A shared empty list, so that a family without readings can also be answered by reference.
  static const std::vector<Sample> none;
  const auto found = samples_.find(&family);
  return found == samples_.end() ? none : found->second;
}

Counter &Registry::counter(std::string name, std::string help) {
  auto made = std::make_unique<Counter>();
  // The reference is taken before the pointer is moved into the list. The counter itself stays
  // where it is on the heap, so later declarations that make the list grow leave the reference
  // valid.
  Counter &counter = *made;
  families_.push_back({std::move(name), std::move(help), std::move(made)});
  return counter;
}

CounterFamily &Registry::counterFamily(std::string name, std::string help,
                                       std::vector<Label> labels) {
  auto made = std::make_unique<CounterFamily>(std::move(labels));
  CounterFamily &family = *made;
  families_.push_back({std::move(name), std::move(help), std::move(made)});
  return family;
}

Histogram &Registry::histogram(std::string name, std::string help, std::vector<double> bounds) {
  // Histogram::observe searches the bounds by halving and snapshot adds them up in order, so both
  // need them ascending.
  std::sort(bounds.begin(), bounds.end());
  auto made = std::make_unique<Histogram>(std::move(bounds));
  Histogram &histogram = *made;
  families_.push_back({std::move(name), std::move(help), std::move(made)});
  return histogram;
}

const GaugeFamily &Registry::gauge(std::string name, std::string help,
                                   std::vector<std::string> labels) {
  auto made = std::make_unique<GaugeFamily>(std::move(labels));
  const GaugeFamily &family = *made;
  families_.push_back({std::move(name), std::move(help), std::move(made)});
  return family;
}

std::string Registry::render(const GaugeReadings &gauges) const {
  std::string out;
  for (const Family &family : families_) {
    const std::string name = prefix_ + family.name;
    // Written before looking at any series, so a labelled counter or gauge without values still
    // shows its HELP and TYPE.
    const auto header = [&](std::string_view type) {
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, helpText(family.help), name, type);
    };
    if (const auto *counter = std::get_if<std::unique_ptr<Counter>>(&family.metric)) {
      header("counter");
      out += fmt::format("{} {}\n", name, (*counter)->value());
    } else if (const auto *counters = std::get_if<std::unique_ptr<CounterFamily>>(&family.metric)) {
      header("counter");
      for (const auto &[labels, count] : (*counters)->values())
        out += fmt::format("{}{} {}\n", name, labelSet((*counters)->labels(), labels), count);
    } else if (const auto *histogram = std::get_if<std::unique_ptr<Histogram>>(&family.metric)) {
      header("histogram");
      renderHistogram(out, name, **histogram);
    } else if (const auto *gauge = std::get_if<std::unique_ptr<GaugeFamily>>(&family.metric)) {
      header("gauge");
      for (const GaugeReadings::Sample &sample : gauges.of(**gauge)) {
        out += fmt::format("{}{} {}\n", name, labelSet((*gauge)->labels(), sample.labels),
                           sampleValue(sample.value));
      }
    }
  }
  return out;
}

} // namespace quarn::reporting
