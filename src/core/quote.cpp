#include "core/quote.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quarn {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

// Characters outside ASCII that print nothing visible: C1 controls, spaces
// other than U+0020, line and paragraph separators, format characters,
// private use and noncharacters.
constexpr RuneRange kInvisible[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},    {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false; // U+xFFFE and U+xFFFF in every plane
  for (const RuneRange &range : kInvisible) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// The escapes %q has beyond the ones JSON shares.
std::string_view controlEscape(char32_t rune) {
  static constexpr RuneEscape kEscapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\v', "\\v"}};
  return escapeIn(kEscapes, rune);
}

} // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, [](std::string &o, const DecodedRune &d, std::string_view bytes) {
    if (!d.valid) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes.front()));
    } else if (const auto escape = backslashEscape(d.rune); !escape.empty()) {
      o += escape;
    } else if (const auto control = controlEscape(d.rune); !control.empty()) {
      o += control;
    } else if (isPrintable(d.rune)) {
      o += bytes;
    } else if (d.rune < 0x80) {
      o += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else if (d.rune < 0x10000) {
      o += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      o += fmt::format("\\U{:08x}", static_cast<unsigned>(d.rune));
    }
  });
  out += '"';
  return out;
}

} // namespace quarn
