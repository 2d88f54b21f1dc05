// `agent done`: tells the dispatcher that this slot is free again.
#include <ostream>
#include <string>

#include "agent/agent_command.hpp"
#include "agent/register_and_done.hpp"
#include "agent/relay_flags.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"

namespace quarn::agent {
namespace {

constexpr char kDoneLong[] =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  quarn agent done\n"
    "  quarn agent done --dispatcher-url http://127.0.0.1:18081";

} // namespace

std::unique_ptr<cli::Command> newDoneCommand() {
  // Shared, because the flags below write into its fields through raw pointers and the run handler
  // reads them after this function has returned. The handler's copy of the pointer keeps the
  // fields alive.
  auto options = std::make_shared<DoneOptions>();
  auto command = std::make_unique<cli::Command>(
      "done", "Signal the dispatcher that this slot has finished its assigned work", kDoneLong);
  command->addStringFlag("slot", &options->slot, "",
                         "slot name (default: auto-detected from worktree path)");
  command->addStringFlag("dispatcher-url", &options->dispatcherUrl, config::kDefaultDispatcherUrl,
                         "dispatcher base URL");
  // 0 stands for no issue given: runDone then leaves the number out of the notice.
  command->addIntFlag("issue", &options->issue, 0,
                      "number of the issue or pull request the slot finished");
  addTimeoutFlag(*command, options->timeoutSeconds);
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) -> Result<void> {
    // There is no flag for the key file here; its path comes from the environment alone. A key
    // that cannot be read ends the command before anything is sent.
    QUARN_TRY(key, readKey(keyFileFromEnvironment()));
    options->key = key;
    // The lookup is passed as a function, so the working directory is examined only when --slot is
    // empty.
    auto line = runDone(*options, net::defaultHttpClient(), slot::currentSlotInfo);
    // A reply may echo what it got: the error never shows the key.
    if (!line) return fail(Error(redact(line.error().message(), key), line.error().kind()));
    self.out() << *line << std::flush;
    return {};
  });
  return command;
}

} // namespace quarn::agent
