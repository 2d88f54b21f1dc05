// Reading flag values from the command line: integers and switches.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cli {

// Decimal with an optional sign ("-12", "+7", "007" is 7), or hexadecimal
// after "0x"/"0X" ("0x1f", "-0x10"). Fails with `parsing "x": invalid syntax`
// or `parsing "x": value out of range`.
[[nodiscard]] Result<std::int64_t> parseIntValue(std::string_view text);

// 1, t, T, true, TRUE, True and 0, f, F, false, FALSE, False.
[[nodiscard]] Result<bool> parseBoolValue(std::string_view text);

} // namespace quarn::cli
