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
#include "relayservice/relay_command.hpp"

namespace quarn::driver {
namespace {

// Gives every flag named in the environment settings its variable: the
// setting that names the command (by its words under the root, `path`)
// over the one that names none.
void attachEnvironmentSettings(cli::Command &command, const std::string &path) {
  for (cli::Flag &flag : command.flags()) {
    bool own = false;
    for (const auto &setting : config::kEnvironmentSettings) {
      if (flag.name != setting.flag) continue;
      if (!setting.command.empty()) {
        if (setting.command != path) continue;
        own = true;
        flag.envVar = std::string(setting.variable);
      } else if (!own) {
        flag.envVar = std::string(setting.variable);
      }
    }
  }
  for (const auto &child : command.commands())
    attachEnvironmentSettings(*child, path.empty() ? child->name() : path + " " + child->name());
}

// Flags whose values the shell completion offers, on every command that
// has them: file names, or the words the value may be.
constexpr std::string_view kFileNameFlags[] = {"state-file", "key-file", "forgejo-token-file",
                                               "webhook-secret-file"};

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
  root->addCommand(relayservice::newRelayCommand());
  // The parser's own commands come after the three groups.
  root->addCommand(cli::newHelpCommand());
  root->addCommand(cli::newCompletionCommand());
  attachEnvironmentSettings(*root, "");
  attachValueCompletion(*root);
  root->setEnvironment(processEnvironment);
  return root;
}

} // namespace quarn::driver
