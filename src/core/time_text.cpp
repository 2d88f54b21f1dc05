/*
 * Converts between system clock times and RFC 3339 text, and shortens ages to a single unit.
 * Parsing reads the fixed-width date and time first, then an optional fraction, then a required
 * zone, with one index moving through the tail. The text must end exactly where the zone does.
 * Offsets are subtracted, so the result is in UTC whatever zone was written.
 */
#include "core/time_text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace quarn {
namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Running past the end is a plain failure, so callers may ask for a field before checking the
  // length of the text.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

} // namespace

std::string formatUtcTime(std::chrono::system_clock::time_point time) {
  // Floor rounds towards the past, also before 1970: half a second before the epoch is 23:59:59 on
  // 1969-12-31, and the time of day below never turns negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
             hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit tests must come first: once the seconds at 17 and 18 have been read, the text has at
  // least 19 characters and the separators can be indexed. A second of 60 is let through for leap
  // seconds and carries over, so 23:59:60 becomes midnight of the next day.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':' || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days that the month does not have, such as 30 February.
  if (!date.ok()) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    // The first digit counts tenths of a second in nanoseconds, so ".25" adds 200,000,000 and
    // 50,000,000. After nine digits the scale is 0, and further digits are accepted but add
    // nothing.
    long long scale = 100'000'000;
    const std::size_t begin = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == begin) return std::nullopt;
  }
  std::chrono::minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    // Reading the offset's minutes has shown that the text reaches past at + 3, so the colon can
    // be tested without a length check.
    if (!oh || !om || text[at + 3] != ':') return std::nullopt;
    offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const auto local = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                     std::chrono::minutes(*minute) + std::chrono::seconds(*second);
  // "12:00:00+02:00" becomes 10:00:00 UTC. The cast drops whatever part of the fraction is finer
  // than the system clock's own unit.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(local - offset +
                                                                           fraction);
}

// Units are cut, not rounded: 3599 seconds give "59m" and 90000 give "1d".
std::string formatAge(std::chrono::seconds age) {
  const std::int64_t s = std::max<std::int64_t>(0, age.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

} // namespace quarn
