/*
 * Turns the argument words into the run of one command. executeCommandLine follows the command
 * words down the tree, refuses an unknown word at the root, parses the remaining words against the
 * chosen command's flags, and then answers version or help or runs the command. Flag values go
 * straight into the tree's Flag objects; their changed mark keeps the environment, applied later,
 * from overriding the command line. Errors are printed here before they are returned, so a caller
 * that prints them again shows them twice.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "cli/flag_values.hpp"
#include "cli/help.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace quarn::cli {
namespace {

constexpr std::size_t kSuggestionDistance = 2;

// Levenshtein distance over bytes, keeping a single row of the table. Before round i, row[j] is
// the distance from the first i - 1 bytes of a to the first j of b. "agnt" against "agent" gives
// 1.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the current round has already overwritten when
    // row[j] needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A lone "-" is an ordinary word. "--" does pass this test, so callers have to check for it
// themselves.
bool isFlagWord(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Reports a failure of the chosen command: the "Error:" line, then its usage.
Unexpected<Error> reportFailure(const Command &command, Error error) {
  // The message is written before the error is moved into the result.
  command.err() << "Error: " << error.message() << "\n" << usageText(command) << "\n" << std::flush;
  return fail(std::move(error));
}

// Holds no flag values, as those are stored through Flag::set. A declared help or version flag is
// set like other flags and leaves the matching member here alone.
struct ParsedLine {
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
};

Result<void> setFlag(Flag &flag, std::string_view value) {
  if (auto set = flag.set(value); !set) {
    return fail("invalid argument {} for {} flag: {}", quote(value), quote("--" + flag.name),
                set.error().message());
  }
  // Marked only after the value was accepted; applyEnvironment skips flags that carry this mark.
  flag.changed = true;
  return {};
}

// For the built-in --help and --version, which have no Flag object: "--help=false" leaves help
// off. A failed parse leaves the switch untouched.
Result<void> parseSwitchValue(std::string_view value, bool &on, std::string_view label) {
  auto parsed = parseBoolValue(value);
  if (!parsed) {
    return fail("invalid argument {} for {} flag: {}", quote(value), quote(label),
                parsed.error().message());
  }
  on = *parsed;
  return {};
}

// "--name", "--name=value" and "--name value".
Result<void> parseLongFlag(Command &command, const std::vector<std::string> &words, std::size_t &i,
                           ParsedLine &line) {
  const std::string_view word = words[i];
  const std::string_view body = word.substr(2);
  const auto equals = body.find('=');
  // Without "=" the position is npos and the whole body is the name. "--name=" yields an empty
  // value, which differs from no value and does not consume the next word.
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> value;
  if (equals != std::string_view::npos) {
    value = body.substr(equals + 1);
  }
  // Declared flags are looked up first, so a command's own "version" or "help" wins over the
  // built-in one.
  Flag *flag = command.findFlag(name);
  if (flag == nullptr && name == "version" && !command.version().empty()) {
    return value ? parseSwitchValue(*value, line.version, "--version")
                 : (line.version = true, Result<void>{});
  }
  if (flag == nullptr && name == "help") {
    return value ? parseSwitchValue(*value, line.help, "-h, --help")
                 : (line.help = true, Result<void>{});
  }
  if (flag == nullptr || name.empty()) {
    return fail("unknown flag: --{}", name);
  }
  // A switch never takes the next word: "--name false" sets it to true and leaves "false" as a
  // positional argument.
  if (!value && flag->type == FlagType::boolean) {
    value = "true";
  }
  if (!value) {
    if (i + 1 >= words.size()) {
      return fail("flag needs an argument: --{}", name);
    }
    // Advances the caller's index past the value, so the value is not parsed again. The next word
    // is taken even if it looks like a flag.
    value = words[++i];
  }
  return setFlag(*flag, *value);
}

// "-h"; no other flag has a one-letter form.
Result<void> parseShortFlags(std::string_view word, ParsedLine &line) {
  // Checks each letter, so "-hh" asks for help and "-hx" fails on "x". A positional "-5" is
  // refused as well, unless it follows "--".
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (word[k] != 'h') {
      return fail("unknown shorthand flag: '{}' in {}", word[k], word);
    }
    line.help = true;
  }
  return {};
}

Result<ParsedLine> parseWords(Command &command, const std::vector<std::string> &words) {
  ParsedLine line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    // Must be tested before the prefix checks below, which "--" would also match. The words after
    // it become positional unread, and the marker itself is dropped.
    if (word == "--") {
      line.positional.insert(line.positional.end(), words.begin() + static_cast<long>(i) + 1,
                             words.end());
      break;
    }
    if (word.starts_with("--")) {
      if (auto r = parseLongFlag(command, words, i, line); !r) {
        return fail(r.error());
      }
      continue;
    }
    if (isFlagWord(word)) {
      if (auto r = parseShortFlags(word, line); !r) {
        return fail(r.error());
      }
      continue;
    }
    line.positional.push_back(word);
  }
  return line;
}

// Flags not given on the command line take a non-empty value of their
// environment variable, if they have one.
Result<void> applyEnvironment(Command &command) {
  const EnvironmentLookup &lookup = command.root().environment();
  if (!lookup) return {};
  for (Flag &flag : command.flags()) {
    if (flag.changed || flag.envVar.empty()) continue;
    const auto value = lookup(flag.envVar);
    if (!value || value->empty()) continue;
    // Calls set directly rather than setFlag, so changed keeps meaning "given on the command line"
    // and the error can name the variable.
    if (auto set = flag.set(*value); !set) {
      return fail("invalid value {} of {} for {} flag: {}", quote(*value), flag.envVar,
                  quote("--" + flag.name), set.error().message());
    }
  }
  return {};
}

std::string unknownCommandMessage(const Command &root, std::string_view word) {
  std::string suggestions;
  const auto names = suggestCommands(root, word);
  if (!names.empty()) {
    suggestions = "\n\nDid you mean this?\n";
    for (const auto &name : names) {
      suggestions += fmt::format("\t{}\n", name);
    }
  }
  return fmt::format("unknown command {} for {}{}", quote(word), quote(root.commandPath()),
                     suggestions);
}

} // namespace

std::vector<std::string> suggestCommands(const Command &root, std::string_view typed) {
  const std::string lowered = lowerAscii(typed);
  std::vector<std::string> names;
  for (const auto *child : sortedCommands(root)) {
    const std::string name = child->name();
    if (name == "help") {
      continue; // help is offered by the usage line, not as a suggestion
    }
    const std::string candidate = lowerAscii(name);
    // The prefix test catches abbreviations the distance misses: "disp" is 6 edits from
    // "dispatcher" but starts it. For a two-letter name such as "ci", any two-letter word is
    // within the limit.
    if (editDistance(lowered, candidate) <= kSuggestionDistance || candidate.starts_with(lowered)) {
      names.push_back(name);
    }
  }
  return names;
}

namespace {

// The command named by the leading command words, and the words left for
// it. Flags met on the way (only groups' help flags can be there) are kept
// for the final command.
struct CommandWords {
  // Points into the caller's tree and is not owned.
  Command *command;
  std::vector<std::string> rest;
};

CommandWords findCommandWords(Command &root, const std::vector<std::string> &args) {
  CommandWords found{&root, {}};
  std::size_t i = 0;
  // Stops at a command without subcommands, so the words after it stay arguments. For "--help
  // agent done x", with done such a command, the result is done with "--help" and "x" left in
  // rest.
  for (; i < args.size() && !found.command->commands().empty(); ++i) {
    const std::string &word = args[i];
    if (word == "--") {
      // Leaving before the index moves keeps "--" in the tail copied below, where parseWords needs
      // to see it.
      break;
    }
    if (isFlagWord(word)) {
      found.rest.push_back(word);
      continue;
    }
    Command *child = found.command->findCommand(word);
    if (child == nullptr) {
      break;
    }
    found.command = child;
  }
  found.rest.insert(found.rest.end(), args.begin() + static_cast<long>(i), args.end());
  return found;
}

// A word left at the root of a tree of commands names no command.
Result<void> checkKnownCommand(Command &root, const CommandWords &found) {
  // Only the root refuses stray words. Below it, an unmatched word stays in rest and becomes a
  // positional argument; a root without subcommands keeps its words in the same way.
  if (found.command != &root || root.commands().empty()) {
    return {};
  }
  const auto firstWord = std::ranges::find_if(
      found.rest, [](const std::string &w) { return !isFlagWord(w) && w != "--"; });
  if (firstWord == found.rest.end()) {
    return {};
  }
  Error error(unknownCommandMessage(root, *firstWord));
  root.err() << "Error: " << error.message() << "\n"
             << fmt::format("Run '{} --help' for usage.\n", root.commandPath()) << std::flush;
  return fail(std::move(error));
}

// The environment, the number of words, then the run action.
Result<void> runCommand(Command &command, const ParsedLine &line) {
  // The environment is read only when the command will run, so a bad variable cannot block help or
  // version output.
  if (auto env = applyEnvironment(command); !env) {
    return reportFailure(command, env.error());
  }
  // When exactArgs is empty, the count is not checked.
  if (auto n = command.exactArgs(); n && static_cast<std::size_t>(*n) != line.positional.size()) {
    return reportFailure(
        command, Error(fmt::format("accepts {} arg(s), received {}", *n, line.positional.size())));
  }
  // Text buffered so far goes out before anything the action writes by another route.
  command.out().flush();
  command.err().flush();
  if (auto result = command.run()(command, line.positional); !result) {
    return reportFailure(command, result.error());
  }
  return {};
}

} // namespace

Result<void> executeCommandLine(Command &root, const std::vector<std::string> &args) {
  const CommandWords found = findCommandWords(root, args);
  // Comes before flag parsing, so an unknown command is reported even when a help flag follows it.
  if (auto known = checkKnownCommand(root, found); !known) {
    return known;
  }
  Command &command = *found.command;
  auto line = parseWords(command, found.rest);
  if (!line) {
    return reportFailure(command, line.error());
  }
  // Help wins when both were asked for.
  if (line->version && !line->help) {
    command.out() << fmt::format("{} version {}\n", command.name(), command.version())
                  << std::flush;
    return {};
  }
  // A group without a run action answers with its help and counts as success.
  if (line->help || !command.runnable()) {
    command.out() << helpText(command) << std::flush;
    return {};
  }
  return runCommand(command, *line);
}

} // namespace quarn::cli
