#include "status/status_command.hpp"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "cli/watch.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "core/terminal.hpp"
#include "net/service_get.hpp"

namespace quarn::dispatcher {
namespace {

constexpr char kStatusLong[] =
    "Shows what a running dispatcher is doing: each slot with its state (free,\n"
    "busy, or down when the last contact with it failed), the issue it works on\n"
    "and since when, and the queued requests with how long they have waited.\n"
    "\n"
    "Examples:\n"
    "  quarn dispatcher status\n"
    "  quarn dispatcher status --watch\n"
    "  quarn dispatcher status --json --dispatcher-url http://10.0.0.5:18081";

Result<std::string> fetchFrame(const StatusOptions &options, std::string_view key,
                               const StatusEnvironment &env) {
  QUARN_TRY(body, fetchStatus(options, key, *env.http));
  if (options.json) return body;
  QUARN_TRY(status, readStatusReply(body));
  return renderStatus(status, env.view);
}

std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} // namespace

std::string statusUrl(std::string_view dispatcherUrl) {
  return std::string(net::withoutTrailingSlash(dispatcherUrl)) + "/status";
}

Result<std::string> fetchStatus(const StatusOptions &options, std::string_view key,
                                net::HttpClient &http) {
  return net::getServiceJson({.service = "dispatcher",
                              .baseUrl = options.dispatcherUrl,
                              .path = "/status",
                              .key = key,
                              .timeout = cli::callTimeout(options.timeoutSeconds),
                              .maxBodyBytes = kMaxStatusReplyBytes},
                             http);
}

Result<void> runStatus(const StatusOptions &options, const StatusEnvironment &env,
                       std::ostream &out) {
  QUARN_TRY(key, readKey(options.keyFile));
  return cli::showFrames([&] { return fetchFrame(options, key, env); }, key,
                         {.watch = options.watch,
                          .terminal = env.terminal,
                          .interval = kWatchInterval,
                          .pauseOrStop = env.pauseOrStop},
                         out);
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto options = std::make_shared<StatusOptions>();
  auto command = std::make_unique<cli::Command>(
      "status", "Show the dispatcher's slots, queue and recent work", kStatusLong);
  command->addStringFlag("dispatcher-url", &options->dispatcherUrl, config::kDefaultDispatcherUrl,
                         "dispatcher base URL");
  command->addBoolFlag("json", &options->json, false, "print the /status reply as it came");
  command->addBoolFlag("watch", &options->watch, false, "redraw every 2 seconds until Ctrl-C");
  cli::addTimeoutFlag(*command, options->timeoutSeconds, 10,
                      "seconds to wait for the dispatcher to answer (0: no limit)");
  command->addStringFlag("key-file", &options->keyFile, "",
                         "file holding the dispatcher's key, sent with the request");
  command->setRun([options](cli::Command &self, const std::vector<std::string> &) {
    std::ostream &out = self.out();
    StatusEnvironment env;
    env.http = &net::defaultHttpClient();
    env.terminal = isTerminal(out);
    env.view.color = wantColor(out, environmentValue("NO_COLOR"));
    env.view.width = terminalWidth(out, environmentValue("COLUMNS"));
    if (!options->watch) return runStatus(*options, env, out);
    StopPause stop;
    env.pauseOrStop = [&stop](std::chrono::milliseconds pause) { return stop.pauseOrStop(pause); };
    return runStatus(*options, env, out);
  });
  return command;
}

} // namespace quarn::dispatcher
