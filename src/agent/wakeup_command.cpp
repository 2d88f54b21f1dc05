// `agent wakeup`: the slot's long-running wakeup listener.
#include <cstdint>
#include <string>

#include "agent/agent_command.hpp"
#include "agent/relay_flags.hpp"
#include "agent/wakeup.hpp"
#include "config/defaults.hpp"

namespace quarn::agent {
namespace {

// Help text only: the flag names and the default log path in it are plain words, so a change to
// either must be repeated here by hand. The same path also stands in the --log-file help below.
constexpr char kWakeupLong[] =
    "Starts an HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on startup and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "When run from inside a quarn-slot-N worktree, --slot, --port, and --log-file are\n"
    "all auto-detected. The canonical one-liner with no shell substitution needed:\n"
    "\n"
    "  quarn agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. Point the Monitor tool at\n"
    "that file to receive notifications in the active Claude Code session:\n"
    "\n"
    "  Monitor: tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "Use --events to restrict which event types produce WAKEUP output. All events\n"
    "are still queued in /pending regardless of the filter, so session recovery is\n"
    "unaffected. To reconfigure the filter, restart Monitor with a different grep —\n"
    "the listener and its relay registration keep running.\n"
    "\n"
    "Examples:\n"
    "  quarn agent wakeup --all\n"
    "  quarn agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  quarn agent wakeup --issue 144\n"
    "  quarn agent wakeup --branch feat/my-feature\n"
    "  quarn agent wakeup --all --events dispatch,action_run";

} // namespace

// The flags are given addresses inside one WakeupOptions, which parsing fills after this function
// has returned. It is therefore on the heap and shared: the copy of the pointer in the run
// callback keeps it alive for as long as the command holds that callback.
std::unique_ptr<cli::Command> newWakeupCommand() {
  auto options = std::make_shared<WakeupOptions>();
  auto command = std::make_unique<cli::Command>(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit",
      kWakeupLong);
  addRelayFlags(*command, options->relay);
  command->addIntFlag(
      "port", &options->port, config::kDefaultWakeupPort,
      "local port for the wakeup listener (default: auto-detected from worktree path)");
  command->addStringFlag("slot", &options->slot, "",
                         "slot name (default: auto-detected from worktree path)");
  command->addStringFlag(
      "log-file", &options->logFile, "",
      "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  // This default comes from the flag alone; a WakeupOptions filled without this command has an
  // empty dispatcherUrl.
  command->addStringFlag("dispatcher-url", &options->dispatcherUrl, config::kDefaultDispatcherUrl,
                         "dispatcher base URL for slot-free notification on exit");
  // Kept as one string here, neither split nor checked. In parseEventFilter's syntax "dispatch,
  // action_run," gives two names, since pieces are trimmed and empty ones dropped.
  command->addStringFlag("events", &options->events, "",
                         "comma-separated event types to emit as WAKEUP lines (default: all); "
                         "e.g. dispatch,action_run");
  // Only the path goes on the command line, so the key itself does not show up among the process's
  // arguments.
  command->addStringFlag("key-file", &options->keyFile, "",
                         "file holding the shared key that requests must carry (one line, "
                         "readable by you only; or set QUARN_KEY_FILE)");
  addTimeoutFlag(*command, options->timeoutSeconds);
  // Whether a flag was given can only be asked once parsing is over, hence here and not above. The
  // value alone cannot tell: --port with the default number leaves the same port as no flag at
  // all, but sets portGiven.
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    options->portGiven = self.flagChanged("port");
    options->slotGiven = self.flagChanged("slot");
    options->logFileGiven = self.flagChanged("log-file");
    // The environment is a temporary that lives until runWakeup returns.
    return runWakeup(*options, realWakeupEnvironment(self.err()));
  });
  return command;
}

} // namespace quarn::agent
