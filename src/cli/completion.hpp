// Shell completion scripts generated from the command tree, and the
// `completion` command that prints them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"

namespace quarn::cli {

enum class Shell { bash, zsh, fish, powershell };

// A script that completes the tree's command names and each command's flags.
[[nodiscard]] std::string completionScript(const Command &root, Shell shell);

// `completion` with one subcommand per shell.
std::unique_ptr<Command> newCompletionCommand();

} // namespace quarn::cli
