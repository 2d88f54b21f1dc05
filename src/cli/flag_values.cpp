/*
 * Turns flag text into integers and booleans, failing with the quoted input and a reason. An
 * integer loses its sign and any 0x prefix first, then its digits go one by one into an
 * Int64Digits, which tells when the value no longer fits. A boolean must match one of the listed
 * spellings exactly.
 */
#include "cli/flag_values.hpp"

#include <array>
#include <string>

#include "core/quote.hpp"
#include "core/text.hpp"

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
  // A digit too large for the base is refused: 'a' is 10, valid in base 16 but not in base 10.
  return v < base ? v : -1;
}

} // namespace

Result<std::int64_t> parseIntValue(std::string_view text) {
  std::string_view rest = text;
  const bool negative = takeSign(rest);
  int base = 10;
  // More than two characters are required, so "0x" alone stays decimal and fails on the x.
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  }
  if (rest.empty()) {
    return parseError(text, "invalid syntax");
  }
  Int64Digits number(negative, base);
  bool overflow = false;
  for (char c : rest) {
    const int d = digitValue(c, base);
    if (d < 0) {
      return parseError(text, "invalid syntax");
    }
    // Out of range: keep scanning, as a bad digit later still reads as syntax.
    overflow = !number.add(d) || overflow;
  }
  if (overflow) {
    return parseError(text, "value out of range");
  }
  return number.value();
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
