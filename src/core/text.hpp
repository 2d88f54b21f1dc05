// Small text helpers shared by the areas.
#pragma once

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

} // namespace quarn
