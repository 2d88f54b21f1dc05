// What the JSON writer and the JSON compactor do to the text of a string so
// that a body stays one line and is safe to embed in HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace quarn {

// The \u escape of < > & U+2028 U+2029; empty for any other code point.
[[nodiscard]] std::string_view htmlSafeEscape(char32_t rune);

// One code point of a string's text as both writers keep it: an invalid
// byte as \ufffd, the HTML-unsafe ones escaped, others as they are (bytes:
// its UTF-8 form, which the result then is).
[[nodiscard]] std::string_view htmlSafeRuneText(const DecodedRune &rune, std::string_view bytes);
// Appends htmlSafeRuneText(rune, bytes).
void appendHtmlSafeRune(std::string &out, const DecodedRune &rune, std::string_view bytes);

// The number of bytes appendJsonString (core/json.hpp) adds for s, counted
// without writing them.
[[nodiscard]] std::size_t jsonStringSize(std::string_view s);

// The end of the run of bytes from s[i] that both writers copy as they are:
// printable ASCII other than " \\ < > &. Lets them copy plain text in one
// append instead of one code point at a time.
[[nodiscard]] inline std::size_t plainJsonRunEnd(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
    ++i;
  }
  return i;
}

} // namespace quarn
