// Writing roff text for manual pages: escaping and help texts as paragraphs.
#pragma once

#include <string>
#include <string_view>

namespace quarn::cli {

// Text safe inside a roff line: backslash as \e, every hyphen-minus as \-
// (so flags and paths copy as typed), characters beyond ASCII as \[uXXXX]
// (an invalid UTF-8 byte as \[uFFFD]). A leading "." or "'" gets a \& so the
// line is not read as a request.
[[nodiscard]] std::string roffEscape(std::string_view text);

// An argument of a request, in double quotes ("\(dq" for a quote inside).
[[nodiscard]] std::string roffQuoted(std::string_view text);

// A help text as man(7) body text: lines separated by blank lines become
// filled paragraphs (.PP); indented lines (examples, lists) become an
// indented block shown as written, less their common indentation.
[[nodiscard]] std::string roffParagraphs(std::string_view text);

} // namespace quarn::cli
