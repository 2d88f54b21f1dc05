/*
 * Decodes, encodes and repairs UTF-8. Decoding is strict and always advances by at least one byte,
 * which is what lets the loops here finish on damaged input. An invalid sequence costs one byte,
 * and decoding resumes at the next, so a valid character right after a broken one is kept.
 */
#include "core/utf8.hpp"

namespace quarn {

DecodedRune decodeRune(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{0xFFFD, 1, false};
  std::size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, so they are refused along with stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum of 0x800,
  // ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n, true};
}

std::string_view backslashEscape(char32_t rune) {
  static constexpr RuneEscape kEscapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  return escapeIn(kEscapes, rune);
}

void appendRune(std::string &out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // ASCII runs, most of any text, go over in one append.
    std::size_t end = i;
    while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80)
      ++end;
    out.append(s.substr(i, end - i));
    i = end;
    // The run may have reached the end, and decodeRune needs a byte to read at i.
    if (i == s.size()) break;
    const DecodedRune d = decodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      appendRune(out, 0xFFFD);
    }
    i += d.size;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).size)
    ++n;
  return n;
}

} // namespace quarn
