// Compacting a JSON text as received, without re-encoding it: member order,
// number spelling and string escapes stay as written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// Checks that text is exactly one JSON value (white space around it
// allowed) and returns it without the white space outside strings. Inside
// strings `<`, `>`, `&`, U+2028 and U+2029 become \u escapes and each
// invalid UTF-8 byte becomes \ufffd; everything else is kept byte for byte.
[[nodiscard]] Result<std::string> compactJson(std::string_view text);
// The size of compactJson(text) when text is one JSON value, nullopt when it
// is not: the same walk, counting instead of copying (no allocation for the
// text).
[[nodiscard]] std::optional<std::size_t> compactJsonSize(std::string_view text);

} // namespace quarn
