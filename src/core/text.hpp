// Small text helpers shared by the areas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// True for the code points that count as white space: tab, line feed,
// vertical tab, form feed, carriage return, blank, U+0085, U+00A0 and the
// Unicode space separators (U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
[[nodiscard]] bool isUnicodeSpace(char32_t rune);

// s without leading and trailing white space (as isUnicodeSpace). Invalid
// UTF-8 bytes are not white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

// ASCII letters compared without regard to case ("Content-Type" and
// "content-type"); other bytes must match exactly.
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
[[nodiscard]] bool startsWithFold(std::string_view text, std::string_view prefix);
// s with ASCII letters in lower case.
[[nodiscard]] std::string lowerAscii(std::string_view s);

// Percent-encoding for URLs: ASCII letters, digits and -_.~ stay, every other
// byte becomes "%" and two upper-case hex digits. A path segment encoded
// so can carry no "/", "?", "#", blank or control character.
[[nodiscard]] std::string escapePathSegment(std::string_view text);
// The same for a query-string component, except that a blank becomes "+".
[[nodiscard]] std::string escapeQueryComponent(std::string_view text);
// The value of a hex digit of either case, or -1 for any other byte.
[[nodiscard]] int hexDigitValue(char c);
// Percent-decoding: "%" and two hex digits of either case become their
// byte; a "%" without two hex digits after it stays, and so does "+".
[[nodiscard]] std::string percentDecode(std::string_view text);
// The same for a query-string component, except that "+" becomes a blank.
[[nodiscard]] std::string percentDecodeQuery(std::string_view text);
// Text from a server made safe for a terminal: each control character (C0,
// DEL, C1) and each invalid UTF-8 byte becomes U+FFFD, so an escape sequence
// in a title can neither clear the screen nor retitle the window.
[[nodiscard]] std::string displayText(std::string_view text);

// Reads a number of at most 64 signed bits one digit at a time, refusing
// the digit that would take it out of range:
//   std::string_view rest = text;
//   Int64Digits n(takeSign(rest), 10);
//   for (char c : rest) if (!n.add(c - '0')) ... out of range
//   n.value()
class Int64Digits {
public:
  Int64Digits(bool negative, int base);
  // False, and the value unchanged, when one more digit would not fit.
  [[nodiscard]] bool add(int digit);
  [[nodiscard]] std::int64_t value() const;
  [[nodiscard]] std::uint64_t magnitude() const { return magnitude_; }

private:
  bool negative_;
  std::uint64_t base_;
  std::uint64_t limit_; // the largest magnitude the sign allows
  std::uint64_t magnitude_ = 0;
};

// Removes a leading '+' or '-' from text; true for '-'.
bool takeSign(std::string_view &text);

} // namespace quarn
