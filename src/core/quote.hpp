// The %q verb of our messages: a string in double quotes with backslash
// escapes, safe to print whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

// "a\"b\n" for the bytes a"b<newline>. Printable characters stay as they are;
// control bytes, invalid UTF-8 and invisible characters become escapes.
std::string quote(std::string_view s);

} // namespace quarn
