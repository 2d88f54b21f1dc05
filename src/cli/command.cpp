/*
 * Registers typed flags and child commands on a node and answers lookups over the resulting tree.
 * The methods that add a flag set the caller's variable at once and store a setter that later
 * writes parsed text to it, so the variable must outlive the command. A parent owns its children
 * and they point back to it; paths, the root and the output streams are found by climbing those
 * links. Streams therefore count only when set on the root.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <iostream>

#include "cli/flag_values.hpp"

namespace quarn::cli {

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)), long_(std::move(longHelp)) {}

// With no space in use_, find gives npos and substr returns the whole text.
std::string Command::name() const { return use_.substr(0, use_.find(' ')); }

void Command::addStringFlag(std::string name, std::string *target, const std::string &def,
                            std::string help) {
  *target = def;
  std::string shown = def.empty() ? std::string{} : "\"" + def + "\"";
  flags_.push_back(Flag{std::move(name), FlagType::string, std::move(help), std::move(shown),
                        [target](std::string_view v) -> Result<void> {
                          *target = std::string(v);
                          return {};
                        }});
}

namespace {

Flag makeIntFlag(std::string name, FlagType type, std::int64_t *target, std::int64_t def,
                 std::string help) {
  *target = def;
  // Zero is treated as no default, so help shows "(default 5)" for 5 but nothing for 0.
  std::string shown = def == 0 ? std::string{} : std::to_string(def);
  return Flag{std::move(name), type, std::move(help), std::move(shown),
              [target](std::string_view v) -> Result<void> {
                QUARN_TRY(n, parseIntValue(v));
                *target = n;
                return {};
              }};
}

} // namespace

void Command::addIntFlag(std::string name, std::int64_t *target, std::int64_t def, std::string help,
                         FlagType shownAs) {
  flags_.push_back(makeIntFlag(std::move(name), shownAs, target, def, std::move(help)));
}

void Command::addBoolFlag(std::string name, bool *target, bool def, std::string help) {
  *target = def;
  flags_.push_back(Flag{std::move(name), FlagType::boolean, std::move(help),
                        def ? std::string("true") : std::string{},
                        [target](std::string_view v) -> Result<void> {
                          // Text that fails to parse never reaches the target.
                          QUARN_TRY(b, parseBoolValue(v));
                          *target = b;
                          return {};
                        }});
}

void Command::addStringArrayFlag(std::string name, std::vector<std::string> *target,
                                 std::string help) {
  target->clear();
  flags_.push_back(Flag{std::move(name),
                        FlagType::stringArray,
                        std::move(help),
                        {},
                        [target](std::string_view v) -> Result<void> {
                          // Appending lets the flag repeat: "a" and then "b,c" leave two elements.
                          target->emplace_back(v);
                          return {};
                        }});
}

bool Command::flagChanged(std::string_view name) const {
  // A name that matches no flag also gives false.
  return std::ranges::any_of(flags_, [&](const Flag &f) { return f.name == name && f.changed; });
}

Command *Command::findCommand(std::string_view name) const {
  const auto it = std::ranges::find_if(
      children_, [&](const std::unique_ptr<Command> &child) { return child->name() == name; });
  return it == children_.end() ? nullptr : it->get();
}

Flag *Command::findFlag(std::string_view name) {
  auto it = std::ranges::find_if(flags_, [&](const Flag &f) { return f.name == name; });
  // The pointer aims into flags_, so adding another flag may invalidate it.
  return it == flags_.end() ? nullptr : &*it;
}

Command &Command::addCommand(std::unique_ptr<Command> child) {
  // This is a plain pointer, so a command must keep its address once it has children.
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The child lives on the heap, so this reference stays valid when children_ grows.
  return *children_.back();
}

std::string Command::commandPath() const {
  return parent_ ? parent_->commandPath() + " " + name() : name();
}

Command &Command::root() { return parent_ ? parent_->root() : *this; }

std::ostream &Command::out() const {
  if (parent_) {
    return parent_->out();
  }
  return out_ ? *out_ : std::cout;
}

std::ostream &Command::err() const {
  if (parent_) {
    return parent_->err();
  }
  return err_ ? *err_ : std::cerr;
}

} // namespace quarn::cli
