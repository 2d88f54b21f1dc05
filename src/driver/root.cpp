#include "driver/root.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "agent/agent_command.hpp"
#include "ci/ci_command.hpp"
#include "cli/completion.hpp"
#include "cli/help.hpp"
#include "config/defaults.hpp"
#include "config/version.hpp"
#include "dispatcher/dispatcher_command.hpp"
#include "engine/authors.hpp"

namespace quarn::driver {
namespace {

// Gives every flag named in the environment settings its variable.
void attachEnvironmentSettings(cli::Command &command) {
  for (cli::Flag &flag : command.flags()) {
    for (const auto &setting : config::kEnvironmentSettings) {
      if (flag.name == setting.flag) flag.envVar = std::string(setting.variable);
    }
  }
  for (const auto &child : command.commands())
    attachEnvironmentSettings(*child);
}

// Flags whose values the shell completion offers, on every command that
// has them: file names, or the words the value may be.
constexpr std::string_view kFileNameFlags[] = {"state-file", "key-file", "forgejo-token-file"};

void attachValueCompletion(cli::Command &command) {
  for (cli::Flag &flag : command.flags()) {
    if (std::ranges::find(kFileNameFlags, flag.name) != std::end(kFileNameFlags))
      flag.completesFileNames = true;
    if (flag.name == "min-permission") flag.valueWords = dispatcher::minPermissionWords();
  }
  for (const auto &child : command.commands())
    attachValueCompletion(*child);
}

std::optional<std::string> processEnvironment(std::string_view name) {
  const char *value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} // namespace

std::unique_ptr<cli::Command> newRootCommand() {
  auto root = std::make_unique<cli::Command>("quarn", "DRAV quarn monorepo toolkit");
  root->setVersion(config::kVersion);
  root->addCommand(agent::newAgentCommand());
  root->addCommand(ci::newCiCommand());
  root->addCommand(dispatcher::newDispatcherCommand());
  root->addCommand(dispatcher::newDoctorCommand());
  // The parser's own commands come after the three groups.
  root->addCommand(cli::newHelpCommand());
  root->addCommand(cli::newCompletionCommand());
  attachEnvironmentSettings(*root);
  attachValueCompletion(*root);
  root->setEnvironment(processEnvironment);
  return root;
}

} // namespace quarn::driver
