// What a command needs to know about the terminal behind its output stream.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

namespace quarn {

// The descriptor behind a stream made on one (FdOStream), else -1: a test's
// string stream is no terminal.
[[nodiscard]] int streamDescriptor(const std::ostream &stream);
// True when the stream writes to a terminal.
[[nodiscard]] bool isTerminal(const std::ostream &stream);
// Colour only on a terminal, and never when NO_COLOR is set to anything
// but "" (no-color.org).
[[nodiscard]] bool wantColor(const std::ostream &stream,
                             const std::optional<std::string> &noColorVariable);
// Columns: a positive COLUMNS, else the terminal's own width, else 80.
[[nodiscard]] std::size_t terminalWidth(const std::ostream &stream,
                                        const std::optional<std::string> &columnsVariable);

} // namespace quarn
