// The error text of a reply whose status a caller counts as failure. Every
// caller picks its own threshold; the text is built here alone.
#pragma once

#include <string>
#include <string_view>

namespace quarn::net {

// How much of the reply body the text shows.
enum class BodyShown { whole, trimmed };

// "<prefix>HTTP <status>: <body>", for example "relay returned HTTP 503:
// busy". BodyShown::trimmed drops leading and trailing white space (blank,
// tab, line feed, carriage return, vertical tab, form feed).
[[nodiscard]] std::string statusErrorText(int status, std::string_view body,
                                          std::string_view prefix = {},
                                          BodyShown shown = BodyShown::whole);

} // namespace quarn::net
