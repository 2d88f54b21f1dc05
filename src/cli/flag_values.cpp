#include "cli/flag_values.hpp"

#include <array>
#include <limits>
#include <string>

#include "core/quote.hpp"

namespace quarn::cli {
namespace {

Unexpected<Error> parseError(std::string_view text, std::string_view reason) {
  return fail("parsing {}: {}", quote(text), reason);
}

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

} // namespace

Result<std::int64_t> parseIntValue(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  int base = 10;
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty()) {
    return parseError(text, "invalid syntax");
  }
  // Accumulate the magnitude; the negative range is one larger.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : rest) {
    const int d = digitValue(c, base);
    if (d < 0) {
      return parseError(text, "invalid syntax");
    }
    const auto ud = static_cast<std::uint64_t>(d);
    if (magnitude > (limit - ud) / static_cast<std::uint64_t>(base)) {
      overflow = true; // keep scanning: a bad digit later still reads as syntax
      continue;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + ud;
  }
  if (overflow) {
    return parseError(text, "value out of range");
  }
  if (negative) {
    return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> parseBoolValue(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (text == t) {
      return true;
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      return false;
    }
  }
  return parseError(text, "invalid syntax");
}

} // namespace quarn::cli
