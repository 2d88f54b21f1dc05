/*
 * Renders a command tree as roff manual pages. manPages walks the tree through collectPages, and
 * manPage builds one page by joining its sections in a fixed order. A section with nothing to show
 * returns an empty string, so its heading disappears with it. Names and help texts go through the
 * roff escaping helpers before they are set between the macros written here.
 */
#include "cli/manpage.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/roff.hpp"

namespace quarn::cli {
namespace {

// Climbs the parent links; a command without a parent is its own root. The reference points into
// the tree and is valid only as long as the tree is.
const Command &rootOf(const Command &command) {
  const Command *c = &command;
  while (c->parent() != nullptr) {
    c = c->parent();
  }
  return *c;
}

// Only the text is escaped: escaping the finished string would turn the font switches into visible
// characters.
std::string bold(std::string_view text) { return "\\fB" + roffEscape(text) + "\\fR"; }

std::string header(const Command &command) {
  const Command &root = rootOf(command);
  std::string title = manPageName(command);
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::ranges::transform(title, title.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The empty third argument of .TH below holds the date's place, so that source and manual name
  // land in the fourth and fifth.
  const std::string source =
      root.version().empty() ? root.name() : root.name() + " " + root.version();
  // No hyphenation and a ragged right edge: flags, paths and URLs stay whole.
  return fmt::format(".TH {} 1 \"\" {} {}\n.nh\n.ad l\n.SH NAME\n{} \\- {}\n", roffQuoted(title),
                     roffQuoted(source), roffQuoted(root.name() + " manual"),
                     roffEscape(manPageName(command)), roffEscape(command.shortHelp()));
}

// The usage lines of help, with the command path in bold.
std::string synopsis(const Command &command) {
  const std::string path = command.commandPath();
  std::vector<std::string> lines;
  if (command.runnable()) {
    lines.push_back(useLine(command));
  }
  if (!command.commands().empty()) {
    lines.push_back(path + " [command]");
  }
  // .nf turns filling off; without it roff would join the usage lines into one.
  std::string out = ".SH SYNOPSIS\n.nf\n";
  for (const auto &line : lines) {
    // Cuts the path off by length, so each line must begin with it: "quarn ci [command]" becomes a
    // bold "quarn ci" and a plain " [command]".
    out += bold(path) + roffEscape(std::string_view(line).substr(path.size())) + "\n";
  }
  return out + ".fi\n";
}

std::string description(const Command &command) {
  const std::string &text = command.longHelp().empty() ? command.shortHelp() : command.longHelp();
  return ".SH DESCRIPTION\n" + roffParagraphs(text);
}

std::string subcommands(const Command &command) {
  if (command.commands().empty()) {
    return {};
  }
  std::string out = ".SH COMMANDS\n";
  for (const auto *child : sortedCommands(command)) {
    // .TP takes the next line as the tag and what follows as its indented body, so the tag has to
    // stay on one line.
    out += fmt::format(".TP\n{}\n{}\n", bold(child->name()), roffEscape(child->shortHelp()));
  }
  return out;
}

// Lets a command's own help or version flag replace the automatic entry instead of being listed
// beside it.
bool hasFlag(const Command &command, std::string_view name) {
  return std::ranges::any_of(command.flags(), [&](const Flag &f) { return f.name == name; });
}

struct OptionEntry {
  // The raw name serves as sort key; tag and text are finished roff and are not escaped again.
  std::string name;
  std::string tag;
  std::string text;
};

OptionEntry flagEntry(const Flag &flag) {
  std::string tag = bold("--" + flag.name);
  if (auto word = flagTypeWord(flag.type); !word.empty()) {
    tag += fmt::format(" \\fI{}\\fR", word);
  } else {
    // A switch takes a value only after "=", since the parser never reads the next word for it.
    tag += "[=\\fIbool\\fR]";
  }
  std::string text = flag.help;
  if (!flag.defaultText.empty()) {
    text += fmt::format(" (default {})", flag.defaultText);
  }
  // The default is appended before escaping, so the hyphen in "(default -1)" is escaped too.
  return {flag.name, std::move(tag), roffEscape(text)};
}

// Sorted by name, as help lists them, with --help (and --version on the
// root) where the parser adds them.
std::string options(const Command &command) {
  std::vector<OptionEntry> entries;
  for (const auto &flag : command.flags()) {
    entries.push_back(flagEntry(flag));
  }
  if (!hasFlag(command, "help")) {
    entries.push_back(
        {"help", bold("-h") + ", " + bold("--help"), roffEscape("help for " + command.name())});
  }
  if (command.parent() == nullptr && !command.version().empty() && !hasFlag(command, "version")) {
    entries.push_back({"version", bold("--version"),
                       roffEscape(fmt::format("print \"{} version {}\" and exit", command.name(),
                                              command.version()))});
  }
  // Sorting comes after the automatic entries are added, so "help" lands in its alphabetical
  // place.
  std::ranges::sort(entries, {}, &OptionEntry::name);
  std::string out = ".SH OPTIONS\n";
  for (const auto &entry : entries) {
    out += fmt::format(".TP\n{}\n{}\n", entry.tag, entry.text);
  }
  return out;
}

std::string environment(const Command &command) {
  std::vector<const Flag *> reading;
  for (const auto &flag : command.flags()) {
    if (!flag.envVar.empty()) {
      reading.push_back(&flag);
    }
  }
  if (reading.empty()) {
    return {};
  }
  // Ordered by variable name, not by flag name as in OPTIONS.
  std::ranges::sort(reading, {}, &Flag::envVar);
  std::string out = ".SH ENVIRONMENT\n";
  for (const auto *flag : reading) {
    out += fmt::format(".TP\n{}\nThe value of {} when the flag is not given; an empty value "
                       "counts as unset.\n",
                       bold(flag->envVar), bold("--" + flag->name));
  }
  return out;
}

std::string seeAlso(const Command &command) {
  std::vector<std::string> names;
  if (command.parent() != nullptr) {
    names.push_back(manPageName(*command.parent()));
  }
  for (const auto *child : sortedCommands(command)) {
    names.push_back(manPageName(*child));
  }
  if (names.empty()) {
    return {};
  }
  std::string out = ".SH SEE ALSO\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // .BR alternates bold and roman: the page name is bold, "(1)" and the comma are not. The last
    // entry gets no comma.
    out += fmt::format(".BR {} (1){}\n", roffEscape(names[i]), i + 1 < names.size() ? "," : "");
  }
  return out;
}

void collectPages(const Command &command, std::vector<ManPage> &pages) {
  pages.push_back({manPageName(command), manPage(command)});
  for (const auto &child : command.commands()) {
    collectPages(*child, pages);
  }
}

} // namespace

// The title, the NAME line, SEE ALSO and ManPage::name all use this result, which keeps
// cross-references equal to the page names.
std::string manPageName(const Command &command) {
  std::string path = command.commandPath();
  std::ranges::replace(path, ' ', '-');
  return path;
}

std::string manPage(const Command &command) {
  // Each section must end with a newline, because the next one starts with a macro that roff
  // recognises only at the start of a line.
  return header(command) + synopsis(command) + description(command) + subcommands(command) +
         options(command) + environment(command) + seeAlso(command);
}

std::vector<ManPage> manPages(const Command &root) {
  std::vector<ManPage> pages;
  collectPages(root, pages);
  return pages;
}

} // namespace quarn::cli
