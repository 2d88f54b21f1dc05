// `agent register` and `agent deregister`: one relay call each.
#include <ostream>
#include <string>

#include "agent/agent_command.hpp"
#include "agent/register_and_done.hpp"
#include "agent/relay_flags.hpp"
#include "core/secret.hpp"

namespace quarn::agent {
namespace {

// Builds both commands, which differ in name, help text and the verb. The verb is captured by
// value, since the handler runs long after this call.
std::unique_ptr<cli::Command> newRelayCommand(RelayVerb verb, std::string use,
                                              std::string shortHelp) {
  struct Options {
    RelayOptions relay;
    std::int64_t timeoutSeconds = kDefaultCallTimeoutSeconds;
    std::string keyFile;
  };
  // Co-owned by the run handler, because the flags hold raw pointers into these fields: a local
  // object would be gone by the time the command line is parsed.
  auto options = std::make_shared<Options>();
  auto command = std::make_unique<cli::Command>(std::move(use), std::move(shortHelp));
  addRelayFlags(*command, options->relay);
  command->addStringFlag("key-file", &options->keyFile, "",
                         "file holding the relay's key, sent with the request (or set "
                         "QUARN_KEY_FILE)");
  addTimeoutFlag(*command, options->timeoutSeconds);
  command->setRun(
      [options, verb](cli::Command &self, const std::vector<std::string> &) -> Result<void> {
        // Read on each run and before the call, so a key file that cannot be read means nothing
        // reaches the relay.
        QUARN_TRY(key, readKey(options->keyFile));
        // Keys are already removed from the error by runRelayCommand, so it can go up as it is.
        QUARN_TRY(line, runRelayCommand(verb, options->relay, net::defaultHttpClient(),
                                        callTimeout(options->timeoutSeconds), key));
        // The line brings its own newline.
        self.out() << line << std::flush;
        return {};
      });
  return command;
}

} // namespace

std::unique_ptr<cli::Command> newRegisterCommand() {
  return newRelayCommand(RelayVerb::registration, "register",
                         "Register a wakeup URL with the relay (one-shot)");
}

std::unique_ptr<cli::Command> newDeregisterCommand() {
  return newRelayCommand(RelayVerb::deregistration, "deregister",
                         "Deregister a wakeup URL from the relay (one-shot)");
}

} // namespace quarn::agent
