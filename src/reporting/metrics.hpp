// A service's metrics for GET /metrics, in the Prometheus text format
// (version 0.0.4). The service declares its families once, before the
// registry is shared, in the order the scrape lists them: counters without
// labels, counters by one or more labels, histograms with fixed buckets and
// gauges, whose values the service reads from its state when a scrape comes
// (GaugeReadings). Counting is safe from any thread, also under a lock of
// the caller's: a counter is an atomic, and a labelled family or a
// histogram takes a short lock of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn::reporting {

// The content type of the scrape.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// How long a label value from outside may be, in bytes.
inline constexpr std::size_t kMaxLabelBytes = 64;

// Bounds on a label whose values come from outside, so that a sender cannot
// grow the scrape without end. An empty value is counted as "unknown". The
// known values always have series of their own; any other is cut to
// maxBytes (on a character boundary), and the first maxOutside of those
// ("unknown" and "other" among them) have series of their own while the
// rest are counted under "other".
struct LabelBounds {
  std::vector<std::string> known{};
  std::size_t maxOutside = 16;
  std::size_t maxBytes = kMaxLabelBytes;
};

struct Label {
  std::string name;
  std::optional<LabelBounds> bounds{}; // none: every value is taken as it is
};

// One series of a counter.
class Counter {
public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
  std::atomic<std::uint64_t> value_{0};
};

// The values of a series' labels, in the order the family declares them.
using LabelValues = std::vector<std::string>;

// A counter by one or more labels. Its series are listed in the order of
// their label values (byte order, the first label first).
class CounterFamily {
public:
  explicit CounterFamily(std::vector<Label> labels);

  // The series for these values (one per label; missing ones are empty),
  // after the labels' bounds; a new one starts at 0 and is listed from then
  // on. The reference stays valid as long as the family: keeping it saves
  // the look-up and the lock.
  Counter &series(std::span<const std::string_view> values);
  Counter &series(std::initializer_list<std::string_view> values) {
    return series(std::span(values.begin(), values.size()));
  }
  void add(std::initializer_list<std::string_view> values, std::uint64_t n = 1) {
    series(values).add(n);
  }

  [[nodiscard]] const std::vector<Label> &labels() const { return labels_; }
  // Every series' count at one moment.
  [[nodiscard]] std::map<LabelValues, std::uint64_t> values() const;

private:
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B> bool operator()(const A &a, const B &b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  // The value counted for label i: value itself, "unknown" or "other".
  std::string_view boundedValue(std::size_t i, std::string_view value);

  std::vector<Label> labels_;
  mutable std::mutex mu_; // guards the series and the outside values
  std::map<LabelValues, Counter, ValuesLess> series_;
  std::vector<std::set<std::string, std::less<>>> outside_; // per label
};

// A histogram with fixed buckets (their upper bounds, ascending; +Inf
// follows).
class Histogram {
public:
  explicit Histogram(std::vector<double> bounds);

  // A NaN is not counted.
  void observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative; // one per bound
    std::uint64_t count = 0;
    double sum = 0;
  };
  [[nodiscard]] const std::vector<double> &bounds() const { return bounds_; }
  [[nodiscard]] Snapshot snapshot() const;

private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> counts_; // per bucket, not cumulative
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

// A gauge family: its values come with each scrape.
class GaugeFamily {
public:
  explicit GaugeFamily(std::vector<std::string> labels) : labels_(std::move(labels)) {}
  [[nodiscard]] const std::vector<std::string> &labels() const { return labels_; }

private:
  std::vector<std::string> labels_;
};

// The gauges' values for one scrape, listed in the order they are added.
// A gauge given none shows only its HELP and TYPE.
class GaugeReadings {
public:
  struct Sample {
    LabelValues labels; // one per label of the family
    double value = 0;
  };
  void add(const GaugeFamily &family, LabelValues labels, double value);
  void set(const GaugeFamily &family, double value) { add(family, {}, value); }
  [[nodiscard]] const std::vector<Sample> &of(const GaugeFamily &family) const;

private:
  std::map<const GaugeFamily *, std::vector<Sample>> samples_;
};

class Registry {
public:
  // Every family's name begins with the prefix ("quarn_relay_").
  explicit Registry(std::string prefix = {}) : prefix_(std::move(prefix)) {}
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // Each declares a family, listed after those declared before it, and
  // hands it back; it lives as long as the registry. Not to be called
  // once the registry is shared.
  Counter &counter(std::string name, std::string help);
  CounterFamily &counterFamily(std::string name, std::string help, std::vector<Label> labels);
  Histogram &histogram(std::string name, std::string help, std::vector<double> bounds);
  const GaugeFamily &gauge(std::string name, std::string help,
                           std::vector<std::string> labels = {});

  // The whole scrape: HELP and TYPE before each family, label values
  // escaped, ending in a newline.
  [[nodiscard]] std::string render(const GaugeReadings &gauges = {}) const;

private:
  struct Family {
    std::string name;
    std::string help;
    std::variant<std::unique_ptr<Counter>, std::unique_ptr<CounterFamily>,
                 std::unique_ptr<Histogram>, std::unique_ptr<GaugeFamily>>
        metric;
  };
  std::string prefix_;
  std::vector<Family> families_;
};

} // namespace quarn::reporting
