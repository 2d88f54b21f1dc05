#include "core/text.hpp"

#include "core/utf8.hpp"

namespace quarn {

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

} // namespace quarn
