/*
 * Declares the flags that the agent commands have in common, so that names, defaults and help
 * texts agree between them. Values are bound to the caller's variables by reference, and those
 * must live until the command has run. Nothing is validated here; each command checks the
 * combination it needs.
 */
#include "agent/relay_flags.hpp"

#include "config/defaults.hpp"

namespace quarn::agent {

void addRelayFlags(cli::Command &command, RelayOptions &options) {
  command.addStringFlag("relay", &options.relay, config::kDefaultRelayUrl, "Relay base URL");
  command.addStringFlag("repo", &options.repo, config::kDefaultRepo, "repo in owner/name form");
  // 0 doubles as not given, which is what the commands test for.
  command.addIntFlag("issue", &options.issue, 0,
                     "issue or PR number to watch (mutually exclusive with --branch/--all)");
  command.addStringFlag("branch", &options.branch, "",
                        "branch to watch for CI events (mutually exclusive with --issue/--all)");
  command.addBoolFlag("all", &options.all, false,
                      "wildcard: receive all repo events regardless of branch or issue");
  command.addStringFlag("url", &options.url, "",
                        "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

void addTimeoutFlag(cli::Command &command, std::int64_t &seconds) {
  cli::addTimeoutFlag(command, seconds, kDefaultCallTimeoutSeconds,
                      "seconds to wait for the relay or dispatcher to answer (0: no limit)");
}

} // namespace quarn::agent
