/*
 * Puts together the command line of the dispatcher service: the flags, the run command and the
 * group that holds it. Flags are bound to the fields of one RunOptions, which the parser fills
 * before the run callback reads it. The callback then starts the log writer, builds the
 * environment on top of it, runs the service to its end and flushes the log. The flag set stands
 * apart from the run command because the doctor command binds the same flags to options of its
 * own.
 */
#include "dispatcher/dispatcher_command.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "config/defaults.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "dispatcher/run.hpp"
#include "net/http_client.hpp"
#include "status/broadcast.hpp"
#include "status/status_command.hpp"

namespace quarn::dispatcher {
namespace {

// Shown as the long help of the run command. The steps are a promise to users, so a change in how
// requests reach slots or how a stop is handled has to be told here too.
constexpr char kRunLong[] =
    "Registers a wildcard listener with the webhook relay for the given repo,\n"
    "then routes incoming events to configured Claude agent slots.\n"
    "\n"
    "On receiving a Forgejo comment containing /claude <intent>, the dispatcher:\n"
    "  1. Finds a free slot whose wakeup listener is reachable.\n"
    "  2. POSTs a dispatch message to that slot's /wakeup endpoint.\n"
    "  3. Posts an acknowledgement comment on the Forgejo issue/PR.\n"
    "\n"
    "On /claude stop, the dispatcher signals the working slot and marks it free.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Examples:\n"
    "  quarn dispatcher run \\\n"
    "    --repo zembrook/quarn \\\n"
    "    --slot slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot slot-2=http://127.0.0.1:20000 \\\n"
    "    --forgejo-token-file ~/.config/quarn/forgejo-token";

} // namespace

// Each flag keeps a pointer into options, so options must stay at the same address for as long as
// command may parse. A flag added here turns up in doctor as well.
void addRunFlags(cli::Command &command, RunOptions &options) {
  command.addStringFlag("repo", &options.repo, config::kDefaultRepo,
                        "Forgejo repo in owner/name form");
  command.addStringFlag("relay", &options.relay, config::kDefaultRelayUrl, "Relay base URL");
  command.addIntFlag("port", &options.port, config::kDefaultDispatcherPort,
                     "Local port for the dispatcher HTTP server");
  command.addStringArrayFlag("slot", &options.slots, "Slot in name=URL form (repeatable)");
  command.addStringFlag("forgejo-url", &options.forgejoUrl, config::kDefaultForgejoUrl,
                        "Forgejo base URL");
  command.addStringFlag("forgejo-token", &options.forgejoToken, "",
                        "Forgejo API token (or set FORGEJO_TOKEN)");
  command.addStringFlag("forgejo-token-file", &options.forgejoTokenFile, "",
                        "file holding the Forgejo API token (one line, readable by you only)");
  command.addStringFlag("key-file", &options.keyFile, "",
                        "file holding the shared key that requests must carry (one line, "
                        "readable by you only; or set QUARN_KEY_FILE)");
  command.addStringFlag("advertise-host", &options.advertiseHost, "",
                        "host or IP address the relay and slots use to reach this dispatcher "
                        "(default: auto-detected LAN IP)");
  command.addStringFlag("state-file", &options.stateFile, "",
                        "SQLite file that keeps the slot assignments and the queue across "
                        "restarts (default: none, nothing is written)");
  command.addStringArrayFlag("allow-user", &options.allowUsers,
                             "User whose /claude commands are acted on (repeatable; "
                             "comma-separated names allowed)");
  command.addStringFlag("min-permission", &options.minPermission, "",
                        "Act on /claude only from listed users or those with at least this "
                        "permission on the repo: read, write, admin or owner");
  command.addStringArrayFlag("ignore-user", &options.ignoreUsers,
                             "User whose comments are never read for /claude, such as the "
                             "token's own account (repeatable)");
  // The limits are std::size_t constants while integer flags hold std::int64_t, hence the casts
  // here and below.
  command.addIntFlag("max-queue", &options.maxQueue, static_cast<std::int64_t>(kDefaultMaxQueue),
                     "Most requests kept waiting for a free slot");
  command.addIntFlag("max-queue-bytes", &options.maxQueueBytes,
                     static_cast<std::int64_t>(kDefaultMaxQueueBytes),
                     "Most bytes of text (events and intents) kept in the queue");
  // The flag counts whole seconds: the default constant is a std::chrono::seconds of 30, so
  // count() gives 30. Changing the unit of that constant would silently change what the flag
  // means.
  command.addIntFlag("drain-interval", &options.drainInterval, kDefaultDrainInterval.count(),
                     "Seconds between retries of a waiting queue (0: off)");
}

std::unique_ptr<cli::Command> newRunCommand() {
  auto options = std::make_shared<RunOptions>();
  auto command = std::make_unique<cli::Command>(
      "run", "Start the dispatcher: register with the relay and route events to slots", kRunLong);
  addRunFlags(*command, *options);
  // The callback holds a share of options. Without it the struct would be freed when this function
  // returns, and the flags would write through dangling pointers.
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    // The writer comes first because the environment's logger writes through it, and it goes to
    // the command's error stream, which leaves standard output free.
    auto log = startBufferedWriter(self.err(), true);
    RunEnvironment env = realRunEnvironment(Logger(log.write));
    env.version = self.root().version();
    // The result is held rather than returned at once, so that the flush below happens on failure
    // as well as on success.
    auto result = runDispatcher(*options, env);
    // The last lines are out before the command ends, even while a thread
    // the server left finishing its connections still holds the logger.
    log.flush();
    return result;
  });
  return command;
}

std::unique_ptr<cli::Command> newDispatcherCommand() {
  auto group = std::make_unique<cli::Command>(
      "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  // Subcommands are added in the order the header promises: run, broadcast, status.
  group->addCommand(newRunCommand());
  group->addCommand(newBroadcastCommand());
  group->addCommand(newStatusCommand());
  return group;
}

} // namespace quarn::dispatcher
