// Manual pages (roff, section 1) written from the command tree: one page per
// command, with its synopsis, description, subcommands, every flag (hidden
// ones too) and the environment variables that stand in for flags.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace quarn::cli {

struct ManPage {
  std::string name; // "quarn-agent-wakeup"; the file is <name>.1
  std::string text; // the roff source
};

// The command path joined with dashes: "quarn-ci-workflow-run".
[[nodiscard]] std::string manPageName(const Command &command);

// NAME, SYNOPSIS, DESCRIPTION (the long help), COMMANDS for groups, OPTIONS
// with each flag's type, help and default, ENVIRONMENT when a flag reads a
// variable, and SEE ALSO naming the parent's and the subcommands' pages. The
// footer names the root command and its version.
[[nodiscard]] std::string manPage(const Command &command);

// The page of every command of the tree, the root first, then depth first
// in attachment order.
[[nodiscard]] std::vector<ManPage> manPages(const Command &root);

} // namespace quarn::cli
