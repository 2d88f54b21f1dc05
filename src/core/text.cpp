/*
 * Cleans, trims, compares and percent-encodes text, and builds signed 64-bit numbers digit by
 * digit. Cleaning and trimming step through whole code points with decodeRune, so they never cut a
 * multi-byte character, while case folding and percent coding look at single bytes. The path and
 * query variants share one encoder and one decoder, which differ only in how they treat blanks and
 * '+'. For a number, the sign must be known before the first digit, because it sets the limit.
 */
#include "core/text.hpp"

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"

namespace quarn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7F && rune <= 0x9F); }

} // namespace

std::string displayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune decoded = decodeRune(text, i);
    // Only the control character itself is replaced: ESC followed by "[2J" comes out as U+FFFD and
    // a plain "[2J".
    if (!decoded.valid || isControl(decoded.rune)) {
      appendRune(out, kReplacement);
    } else {
      out.append(text.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  return out;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
  case '\t':
  case '\n':
  case '\v':
  case '\f':
  case '\r':
  case ' ':
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s, so it lives only as long as those bytes. For " a b " begin is 1 and
// end settles at 4, giving "a b"; text that is all white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = decodeRune(s, begin);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    begin += d.size;
  }
  // Walk forward from begin, remembering where the last non-space rune ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    i += d.size;
    if (!d.valid || !isUnicodeSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

namespace {

char lowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string percentEncode(std::string_view text, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The shift below needs an unsigned value: a byte such as 0xC3 may be negative as a char and
    // would index outside kHex. It is written as "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string decodePercent(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as written. Decoded bytes are
    // not looked at again: "%2B" in a query gives '+', not a blank.
    const int high = i + 2 < text.size() && text[i] == '%' ? hexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (text[i] == '+' && plusAsBlank) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

} // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) { return decodePercent(text, false); }

std::string percentDecodeQuery(std::string_view text) { return decodePercent(text, true); }

bool equalFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal is given no end for b and would read past it.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAsciiChar(x) == lowerAsciiChar(y);
         });
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), lowerAsciiChar);
  return out;
}

std::string escapePathSegment(std::string_view text) { return percentEncode(text, false); }

std::string escapeQueryComponent(std::string_view text) { return percentEncode(text, true); }

Int64Digits::Int64Digits(bool negative, int base)
    : negative_(negative), base_(static_cast<std::uint64_t>(base)),
      limit_(negative ? std::uint64_t{1} << 63
                      : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {}

bool Int64Digits::add(int digit) {
  const auto d = static_cast<std::uint64_t>(digit);
  // Testing before multiplying keeps the arithmetic from wrapping. In base 10 with a positive
  // sign, 922337203685477580 takes a 7, as (limit_ - 7) / 10 is that same number, but refuses an
  // 8, where the quotient is one less. The digit must be from 0 to base - 1.
  if (magnitude_ > (limit_ - d) / base_) return false;
  magnitude_ = magnitude_ * base_ + d;
  return true;
}

std::int64_t Int64Digits::value() const {
  if (!negative_) return static_cast<std::int64_t>(magnitude_);
  // A magnitude of 2^63 has no positive int64 form, so the minimum is returned directly instead of
  // being reached by negation, which would overflow.
  return magnitude_ == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude_);
}

// Takes one sign at most: "--5" leaves "-5" for the caller's digit loop to deal with.
bool takeSign(std::string_view &text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

} // namespace quarn
