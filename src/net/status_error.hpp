// The error text of a reply whose status a caller counts as failure. Every
// caller picks its own threshold; the text is built here alone.
#pragma once

#include <string>
#include <string_view>

namespace quarn::net {

// How much of the reply body the text shows.
enum class BodyShown { whole, trimmed, firstKiB };

// "<prefix>HTTP <status>: <body>", for example "relay returned HTTP 503:
// busy". BodyShown::trimmed drops leading and trailing white space (blank,
// tab, line feed, carriage return, vertical tab, form feed).
// BodyShown::firstKiB shows a body of more than 1024 bytes as its first
// 1024 (fewer where that would split a UTF-8 character) followed by
// "... (<n> bytes in all)". The body is shown safe for a terminal: line
// feeds and tabs stay, every other control character (a carriage return,
// the ESC of an escape sequence, C1) and each invalid UTF-8 byte becomes
// U+FFFD.
[[nodiscard]] std::string statusErrorText(int status, std::string_view body,
                                          std::string_view prefix = {},
                                          BodyShown shown = BodyShown::whole);

} // namespace quarn::net
