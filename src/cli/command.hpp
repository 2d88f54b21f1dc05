// The command tree: each node has a usage line, help texts, typed flags bound
// to caller-owned variables, and (for runnable commands) a run action.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn::cli {

class Command;

// Given the command and its positional words; returns an error or nothing.
using RunAction = std::function<Result<void>(Command &, const std::vector<std::string> &)>;

enum class FlagType { string, integer, integer64, boolean, stringArray };

struct Flag {
  std::string name; // without dashes
  FlagType type;
  std::string help;
  std::string defaultText; // as shown in help; empty means no "(default ...)"
  // Parses one value into the bound variable; on a bad value the error text
  // gives the reason ("parsing \"abc\": invalid syntax").
  std::function<Result<void>(std::string_view)> set;
  bool changed = false;
  // When the flag is not on the command line, a non-empty value of this
  // environment variable is used in place of the default (help still shows
  // the default). Empty: none.
  std::string envVar{};
  // Accepted, but left out of help and completion (whose texts are fixed).
  bool hidden = false;
  // What the shell completion offers for the flag's value: file names, or
  // these words; neither, nothing.
  bool completesFileNames = false;
  std::vector<std::string> valueWords{};
};

// Reads an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

class Command {
public:
  Command(std::string use, std::string shortHelp, std::string longHelp = {});

  // The first word of the usage line: the word that invokes the command.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] const std::string &use() const { return use_; }
  [[nodiscard]] const std::string &shortHelp() const { return short_; }
  [[nodiscard]] const std::string &longHelp() const { return long_; }

  // Flags write to the given variable, which is first set to the default.
  void addStringFlag(std::string name, std::string *target, const std::string &def,
                     std::string help);
  // Any 64-bit integer; help shows its type as "int", or "int64" when
  // shownAs is FlagType::integer64.
  void addIntFlag(std::string name, std::int64_t *target, std::int64_t def, std::string help,
                  FlagType shownAs = FlagType::integer);
  void addBoolFlag(std::string name, bool *target, bool def, std::string help);
  // Repeatable: one value per occurrence, commas kept.
  void addStringArrayFlag(std::string name, std::vector<std::string> *target, std::string help);

  // True when the flag was on the command line, even with its default value.
  [[nodiscard]] bool flagChanged(std::string_view name) const;
  [[nodiscard]] const std::vector<Flag> &flags() const { return flags_; }
  [[nodiscard]] std::vector<Flag> &flags() { return flags_; }
  [[nodiscard]] Flag *findFlag(std::string_view name);

  void setRun(RunAction run) { run_ = std::move(run); }
  [[nodiscard]] bool runnable() const { return static_cast<bool>(run_); }
  [[nodiscard]] const RunAction &run() const { return run_; }
  // Exactly n positional words, checked before the run action.
  void setExactArgs(int n) { exactArgs_ = n; }
  [[nodiscard]] std::optional<int> exactArgs() const { return exactArgs_; }

  Command &addCommand(std::unique_ptr<Command> child);
  [[nodiscard]] const std::vector<std::unique_ptr<Command>> &commands() const { return children_; }
  // The child invoked by that word, or nullptr.
  [[nodiscard]] Command *findCommand(std::string_view name) const;
  [[nodiscard]] Command *parent() const { return parent_; }
  // "quarn ci workflow"
  [[nodiscard]] std::string commandPath() const;
  [[nodiscard]] Command &root();

  // Where flags with an environment variable read it: set on the root;
  // without one, no variable is read.
  void setEnvironment(EnvironmentLookup lookup) { environment_ = std::move(lookup); }
  [[nodiscard]] const EnvironmentLookup &environment() const { return environment_; }

  // The root's version text; when set, --version prints
  // "<name> version <text>". The flag stays out of help and completion,
  // whose texts are fixed.
  void setVersion(std::string version) { version_ = std::move(version); }
  [[nodiscard]] const std::string &version() const { return version_; }

  // Where the parser and run actions write: set on the root, standard output
  // and standard error unless a test gives its own streams.
  void setOutput(std::ostream *out, std::ostream *err) {
    out_ = out;
    err_ = err;
  }
  [[nodiscard]] std::ostream &out() const;
  [[nodiscard]] std::ostream &err() const;

private:
  std::string use_, short_, long_;
  std::vector<Flag> flags_;
  RunAction run_;
  std::optional<int> exactArgs_;
  std::vector<std::unique_ptr<Command>> children_;
  Command *parent_ = nullptr;
  std::ostream *out_ = nullptr;
  std::ostream *err_ = nullptr;
  std::string version_;
  EnvironmentLookup environment_;
};

} // namespace quarn::cli
