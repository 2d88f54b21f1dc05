// `agent register` and `agent deregister`: one relay call each.
#include <string>

#include "agent/agent_command.hpp"
#include "relay/relay_flags.hpp"

namespace quarn::agent {
namespace {

std::unique_ptr<cli::Command> newRelayCommand(std::string use, std::string shortHelp) {
  auto options = std::make_shared<relay::RelayOptions>();
  auto command = std::make_unique<cli::Command>(std::move(use), std::move(shortHelp));
  relay::addRelayFlags(*command, *options);
  command->setRun([options](cli::Command &self, const std::vector<std::string> &args) {
    return cli::notImplemented(self, args);
  });
  return command;
}

} // namespace

std::unique_ptr<cli::Command> newRegisterCommand() {
  return newRelayCommand("register", "Register a wakeup URL with the relay (one-shot)");
}

std::unique_ptr<cli::Command> newDeregisterCommand() {
  return newRelayCommand("deregister", "Deregister a wakeup URL from the relay (one-shot)");
}

} // namespace quarn::agent
