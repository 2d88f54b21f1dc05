// How many terminal columns a text takes, for laying out tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::reporting {

// The columns one code point takes: 2 for East Asian wide and full-width
// characters (ideographs, kana, Hangul syllables, most emoji), 0 for
// combining marks and format characters (U+200B, the joiners, variation
// selectors), 1 for every other one. Control characters count 1: tables
// show text made safe first (displayText).
[[nodiscard]] std::size_t runeWidth(char32_t rune);

// The columns of the whole text; an invalid byte counts 1.
[[nodiscard]] std::size_t displayWidth(std::string_view text);

// The text in at most `width` columns: a wider one keeps what fits in
// width-1 columns, cut on a character boundary, and "…" (nothing at all
// when width is 0).
[[nodiscard]] std::string cutToWidth(std::string_view text, std::size_t width);

} // namespace quarn::reporting
