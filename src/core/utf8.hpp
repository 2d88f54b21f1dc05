// Decoding UTF-8 one code point at a time, the way the quoting and JSON
// writers need it: every invalid byte is reported on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

struct DecodedRune {
  char32_t rune;    // the code point, or 0xFFFD for an invalid byte
  std::size_t size; // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at s[i] (i < s.size()). Overlong forms,
// surrogates and values above U+10FFFF count as invalid, one byte at a time.
DecodedRune decodeRune(std::string_view s, std::size_t i);

// Appends s to out one code point at a time through
// escape(out, rune, bytes): bytes are the rune's own UTF-8 form, or the one
// invalid byte (rune.valid false). The shared loop of the quoting and JSON
// string writers.
template <typename Escape>
void appendEscaped(std::string &out, std::string_view s, Escape &&escape) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s, i);
    escape(out, d, s.substr(i, d.size));
    i += d.size;
  }
}

// One code point and the text that stands for it in an escaped string.
struct RuneEscape {
  char32_t rune;
  std::string_view text;
};

// The text for rune in table; empty when the table has none.
template <std::size_t N>
[[nodiscard]] constexpr std::string_view escapeIn(const RuneEscape (&table)[N], char32_t rune) {
  for (const RuneEscape &entry : table) {
    if (entry.rune == rune) return entry.text;
  }
  return {};
}

// The backslash escape that quoting and JSON share: \" \\ \n \r \t;
// empty for any other code point.
[[nodiscard]] std::string_view backslashEscape(char32_t rune);

// Appends the UTF-8 form of a valid code point.
void appendRune(std::string &out, char32_t rune);

// Replaces each invalid byte with U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// The number of code points, counting each invalid byte as one.
std::size_t runeCount(std::string_view s);

} // namespace quarn
