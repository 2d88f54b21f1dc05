/*
 * Defines the relay command group and binds the run command's flags to the options the service
 * starts from. Parsing fills a RelayRunOptions through the pointers given in addRelayRunFlags; the
 * run callback then sets up logging and the environment and hands both to runRelay. Ranges are not
 * checked here but in runRelay, so a bad number is reported only when the command runs.
 */
#include "relayservice/relay_command.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "relayservice/status_command.hpp"

namespace quarn::relayservice {
namespace {

constexpr char kRunLong[] =
    "Receives Forgejo's webhook deliveries on /forgejo, checks their signature,\n"
    "turns them into relay events and delivers each one to the listeners\n"
    "registered for it (agent wakeup, dispatcher run), in order, retrying a\n"
    "listener that is down.\n"
    "\n"
    "In Forgejo, add a webhook to the repository (or organisation):\n"
    "  Target URL    http://HOST:PORT/forgejo\n"
    "  Content type  application/json\n"
    "  Secret        a line of --webhook-secret-file\n"
    "  Events        issue comments, pull requests, Actions runs\n"
    "\n"
    "Examples:\n"
    "  quarn relay run \\\n"
    "    --webhook-secret-file ~/.config/quarn/webhook-secret \\\n"
    "    --key-file ~/.config/quarn/key \\\n"
    "    --state-file ~/.local/state/quarn/relay.db";

} // namespace

// The command keeps pointers into options, so options must stay alive and in place until parsing
// is done.
void addRelayRunFlags(cli::Command &command, RelayRunOptions &options) {
  command.addIntFlag("port", &options.port, config::kDefaultRelayPort,
                     "Local port for the relay's HTTP server (Forgejo's webhook and the "
                     "listeners' registrations; or set QUARN_RELAY_PORT)");
  command.addStringFlag("webhook-secret-file", &options.webhookSecretFile, "",
                        "file holding the webhook's secret (one a line while one is replaced; "
                        "readable by you only; or set QUARN_WEBHOOK_SECRET_FILE)");
  command.addBoolFlag("insecure-unsigned", &options.insecureUnsigned, false,
                      "Take deliveries without checking a signature (no secret file)");
  command.addStringFlag("key-file", &options.keyFile, "",
                        "file holding the shared key that requests must carry (one line, "
                        "readable by you only; or set QUARN_KEY_FILE)");
  command.addStringFlag("state-file", &options.stateFile, "",
                        "SQLite file that keeps the registrations and the events not yet "
                        "delivered across restarts (default: none; or set "
                        "QUARN_RELAY_STATE_FILE)");
  // The field's present value is passed as its own default, so this default and the two below are
  // set where RelayRunOptions is declared. Changing them there changes the flags too.
  command.addIntFlag("retry-for", &options.retryFor, options.retryFor,
                     "Seconds an event is tried before it is dropped");
  command.addIntFlag("max-pending", &options.maxPending, options.maxPending,
                     "Most events waiting per registration (beyond it the oldest is dropped)");
  command.addIntFlag("drop-after", &options.dropAfter, options.dropAfter,
                     "Seconds a listener may fail every attempt before its registration is "
                     "removed (0: never)");
}

namespace {

std::unique_ptr<cli::Command> newRunCommand() {
  // Shared because the flags write into it after this function has returned. The callback below
  // holds a copy of the pointer, which keeps the options alive as long as the command.
  auto options = std::make_shared<RelayRunOptions>();
  auto command = std::make_unique<cli::Command>(
      "run", "Start the relay: take Forgejo's webhooks and deliver them to the listeners",
      kRunLong);
  addRelayRunFlags(*command, *options);
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    // Declared before env, whose logger writes through it, so it is destroyed after env.
    auto log = startBufferedWriter(self.err(), true);
    RelayRunEnvironment env = realRelayRunEnvironment(Logger(log.write));
    // The version comes from the root command, so the relay reports the same one as the program.
    env.version = self.root().version();
    auto result = runRelay(*options, env);
    // Lines may still be waiting in the buffer. Flushing before the return puts them out ahead of
    // whatever the caller prints about the result.
    log.flush();
    return result;
  });
  return command;
}

} // namespace

// The group does nothing by itself; a new relay subcommand is added to it here.
std::unique_ptr<cli::Command> newRelayCommand() {
  auto group =
      std::make_unique<cli::Command>("relay", "Webhook relay between Forgejo and the listeners");
  group->addCommand(newRunCommand());
  group->addCommand(newRelayStatusCommand());
  return group;
}

} // namespace quarn::relayservice
