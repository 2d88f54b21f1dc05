/*
 * Renders help and usage text from the command tree and provides the help command that prints it.
 * helpText puts the long help, or the short one if there is none, before usageText, which joins
 * the usage lines, the sorted child commands and the flag table. The help command follows its
 * words down the tree from the root and shows the last command it reached.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "core/quote.hpp"

namespace quarn::cli {
namespace {

// While names have at most 11 characters, descriptions start in the same column for every group; a
// longer name widens the column of its own group only.
constexpr std::size_t kMinNamePadding = 11;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

struct FlagLine {
  std::string name;
  std::string left;  // "  -h, --help" or "      --issue int"
  std::string right; // help text and default
};

std::string flagsSection(const Command &command) {
  std::vector<FlagLine> lines;
  bool ownHelp = false;
  for (const auto &flag : command.flags()) {
    if (flag.hidden) continue;
    // A command with a visible help flag of its own shows that one in place of the built-in line.
    ownHelp = ownHelp || flag.name == "help";
    std::string left = "      --" + flag.name;
    if (auto word = flagTypeWord(flag.type); !word.empty()) {
      left += fmt::format(" {}", word);
    }
    std::string right = flag.help;
    if (!flag.defaultText.empty()) {
      right += fmt::format(" (default {})", flag.defaultText);
    }
    lines.push_back({flag.name, std::move(left), std::move(right)});
  }
  if (!ownHelp) {
    lines.push_back({"help", "  -h, --help", "help for " + command.name()});
  }
  std::ranges::sort(lines, {}, &FlagLine::name);
  // The left part for "--issue int" is 17 characters and the one for "-h, --help" is 12, so both
  // are padded to 17 before the three spaces.
  std::size_t width = 0;
  for (const auto &line : lines) {
    width = std::max(width, line.left.size());
  }
  std::string out;
  for (const auto &line : lines) {
    out += fmt::format("{:<{}}   {}\n", line.left, width, line.right);
  }
  return out;
}

} // namespace

std::string_view flagTypeWord(FlagType type) {
  switch (type) {
  case FlagType::string:
    return "string";
  case FlagType::integer:
    return "int";
  case FlagType::integer64:
    return "int64";
  case FlagType::stringArray:
    return "stringArray";
  case FlagType::boolean:
    break;
  }
  return "";
}

std::vector<const Command *> sortedCommands(const Command &command) {
  std::vector<const Command *> children;
  for (const auto &child : command.commands()) {
    children.push_back(child.get());
  }
  std::ranges::sort(children, {}, [](const Command *c) { return c->name(); });
  return children;
}

std::string useLine(const Command &command) {
  std::string line =
      command.parent() ? command.parent()->commandPath() + " " + command.use() : command.use();
  // A usage line that already places [flags] gets no second one; "help [command]" under quarn
  // becomes "quarn help [command] [flags]".
  if (command.runnable() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

std::string usageText(const Command &command) {
  const bool group = !command.commands().empty();
  std::string out = "Usage:";
  if (command.runnable()) {
    out += "\n  " + useLine(command);
  }
  if (group) {
    out += "\n  " + command.commandPath() + " [command]";
  }
  if (group) {
    const auto children = sortedCommands(command);
    std::size_t width = kMinNamePadding;
    for (const auto *child : children) {
      width = std::max(width, child->name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto *child : children) {
      out += fmt::format("\n  {:<{}} {}", child->name(), width, child->shortHelp());
    }
  }
  // Trimming drops the newline of the last flag line, so exactly one blank line comes before the
  // closing hint.
  out += "\n\nFlags:\n" + trimRight(flagsSection(command));
  if (group) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       command.commandPath());
  }
  return out + "\n";
}

std::string helpText(const Command &command) {
  const std::string &text = command.longHelp().empty() ? command.shortHelp() : command.longHelp();
  std::string out = trimRight(text);
  if (!out.empty()) {
    out += "\n\n";
  }
  return out + usageText(command);
}

namespace {

Result<void> showHelp(Command &self, const std::vector<std::string> &args) {
  Command &root = self.root();
  Command *target = &root;
  std::size_t used = 0;
  for (const auto &word : args) {
    // The walk stops at the first word that names no child, so "help ci nosuch" shows the help of
    // ci.
    Command *next = target->findCommand(word);
    if (next == nullptr) {
      break;
    }
    target = next;
    ++used;
  }
  // Only a first word that names no command is reported as unknown; without words, the root's own
  // help is shown. The action returns success in both cases.
  if (target == &root && used < args.size()) {
    self.out() << "Unknown help topic " << quote(args[used]) << "\n" << usageText(root);
    return {};
  }
  self.out() << helpText(*target);
  return {};
}

} // namespace

std::unique_ptr<Command> newHelpCommand() {
  auto command =
      std::make_unique<Command>("help [command]", "Help about any command",
                                "Help provides help for any command in the application.\n"
                                "Simply type quarn help [path to command] for full details.");
  command->setRun(showHelp);
  return command;
}

} // namespace quarn::cli
