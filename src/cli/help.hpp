// Help and usage texts of a command, and the `help` command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace quarn::cli {

// The long description (or the short one), a blank line, then the usage.
[[nodiscard]] std::string helpText(const Command &command);

// "Usage:" with the command line(s), the sorted subcommands, the flags and,
// for groups, the pointer to per-command help. Ends with a newline.
[[nodiscard]] std::string usageText(const Command &command);

// "quarn agent done [flags]"; the bare path for groups.
[[nodiscard]] std::string useLine(const Command &command);

// The word help shows after a flag that takes a value ("string", "int",
// "int64", "stringArray"); empty for a switch.
[[nodiscard]] std::string_view flagTypeWord(FlagType type);

// Subcommands sorted by name.
[[nodiscard]] std::vector<const Command *> sortedCommands(const Command &command);

// `help [command]`: the help of the named command.
std::unique_ptr<Command> newHelpCommand();

} // namespace quarn::cli
