#include "relayservice/status_command.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "cli/watch.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "core/terminal.hpp"
#include "net/service_get.hpp"
#include "relayservice/status_json.hpp"

namespace quarn::relayservice {
namespace {

constexpr char kStatusLong[] =
    "Shows what a running relay is doing: its counters of Forgejo's deliveries\n"
    "and of the events handed on, each registered listener with the events\n"
    "waiting for it, its last delivery and its last failure, and the newest of\n"
    "Forgejo's deliveries with what became of them (--json has them all).\n"
    "\n"
    "Examples:\n"
    "  quarn relay status --relay http://127.0.0.1:18080\n"
    "  quarn relay status --watch --key-file ~/.config/quarn/key\n"
    "  quarn relay status --json";

Result<std::string> fetchFrame(const RelayStatusOptions &options, std::string_view key,
                               const RelayStatusEnvironment &env) {
  QUARN_TRY(body, fetchRelayStatus(options, key, *env.http));
  if (options.json) return body;
  QUARN_TRY(status, readRelayStatus(body));
  RelayStatusViewOptions view = env.view;
  if (env.now) view.now = env.now();
  return renderRelayStatus(status, view);
}

std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} // namespace

std::string relayStatusUrl(std::string_view relayUrl) {
  return std::string(net::withoutTrailingSlash(relayUrl)) + "/status";
}

Result<std::string> fetchRelayStatus(const RelayStatusOptions &options, std::string_view key,
                                     net::HttpClient &http) {
  return net::getServiceJson({.service = "relay",
                              .baseUrl = options.relayUrl,
                              .path = "/status",
                              .key = key,
                              .timeout = cli::callTimeout(options.timeoutSeconds),
                              .maxBodyBytes = kMaxRelayStatusBytes},
                             http);
}

Result<void> runRelayStatus(const RelayStatusOptions &options, const RelayStatusEnvironment &env,
                            std::ostream &out) {
  QUARN_TRY(key, readKey(options.keyFile));
  return cli::showFrames([&] { return fetchFrame(options, key, env); }, key,
                         {.watch = options.watch,
                          .terminal = env.terminal,
                          .interval = kRelayWatchInterval,
                          .pauseOrStop = env.pauseOrStop},
                         out);
}

std::unique_ptr<cli::Command> newRelayStatusCommand() {
  auto options = std::make_shared<RelayStatusOptions>();
  auto command = std::make_unique<cli::Command>(
      "status", "Show the relay's listeners, waiting events and recent deliveries", kStatusLong);
  command->addStringFlag("relay", &options->relayUrl, config::kDefaultRelayUrl, "Relay base URL");
  command->addBoolFlag("json", &options->json, false, "print the /status reply as it came");
  command->addBoolFlag("watch", &options->watch, false, "redraw every 2 seconds until Ctrl-C");
  cli::addTimeoutFlag(*command, options->timeoutSeconds, 10,
                      "seconds to wait for the relay to answer (0: no limit)");
  command->addStringFlag("key-file", &options->keyFile, "",
                         "file holding the relay's key, sent with the request");
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    std::ostream &out = self.out();
    RelayStatusEnvironment env;
    env.http = &net::defaultHttpClient();
    env.terminal = isTerminal(out);
    env.view.color = wantColor(out, environmentValue("NO_COLOR"));
    env.view.width = terminalWidth(out, environmentValue("COLUMNS"));
    if (!options->watch) return runRelayStatus(*options, env, out);
    StopPause stop;
    env.pauseOrStop = [&stop](std::chrono::milliseconds pause) { return stop.pauseOrStop(pause); };
    return runRelayStatus(*options, env, out);
  });
  return command;
}

} // namespace quarn::relayservice
