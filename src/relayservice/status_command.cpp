/*
 * Fetches a relay's status over HTTP and prints it as text or as raw JSON, once or repeatedly. The
 * command's run handler fills an environment with the HTTP client, terminal traits and, for a
 * watch, a pause function, then hands it to runRelayStatus. That reads the key once and asks for
 * frames; each frame is one GET, parsed and rendered unless JSON was asked for, with the key
 * redacted before it reaches the output. A failed frame ends a single run but not a watch.
 */
#include "relayservice/status_command.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "core/terminal.hpp"
#include "net/status_error.hpp"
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

std::string_view withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return url;
}

// With json the body is returned before any parsing, so a reply that readRelayStatus would reject
// is still shown.
Result<std::string> fetchFrame(const RelayStatusOptions &options, std::string_view key,
                               const RelayStatusEnvironment &env) {
  QUARN_TRY(body, fetchRelayStatus(options, key, *env.http));
  if (options.json) return body;
  QUARN_TRY(status, readRelayStatus(body));
  RelayStatusViewOptions view = env.view;
  // Read after the reply has arrived and again for each frame, so ages keep moving during a watch;
  // with no clock set, the view's own now stands.
  if (env.now) view.now = env.now();
  return renderRelayStatus(status, view);
}

// A frame, or its error, without the key: a peer that echoes what it got
// never makes us print it.
Result<std::string> frame(const RelayStatusOptions &options, std::string_view key,
                          const RelayStatusEnvironment &env) {
  auto text = fetchFrame(options, key, env);
  if (key.empty()) return text;
  // The error is rebuilt around the redacted message but keeps its kind, so callers can still tell
  // failures apart.
  if (!text) return fail(Error(redact(text.error().message(), key), text.error().kind()));
  return redact(*text, key);
}

// Keeps an unset variable (nullopt) distinct from one set to the empty string, and copies the
// value out of the environment's storage.
std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} // namespace

std::string relayStatusUrl(std::string_view relayUrl) {
  return std::string(withoutTrailingSlash(relayUrl)) + "/status";
}

Result<std::string> fetchRelayStatus(const RelayStatusOptions &options, std::string_view key,
                                     net::HttpClient &http) {
  // Used only in error texts; the request itself goes to the unmasked URL.
  const std::string shown = maskKey(withoutTrailingSlash(options.relayUrl));
  net::HttpRequest request;
  request.method = "GET";
  request.url = relayStatusUrl(options.relayUrl);
  request.headers.push_back({"Accept", "application/json"});
  // In a header, never in the URL: errors show the URL.
  if (!key.empty()) request.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  request.timeout = cli::callTimeout(options.timeoutSeconds);
  request.maxBodyBytes = kMaxRelayStatusBytes;
  auto reply = http.send(request);
  if (!reply) return fail("relay at {} does not answer: {}", shown, reply.error().message());
  // Any other status is an error, even another success code such as 204.
  if (reply->status != 200) {
    return fail(net::statusErrorText(reply->status, reply->body,
                                     fmt::format("relay at {} returned ", shown),
                                     net::BodyShown::trimmed));
  }
  return std::move(reply->body);
}

Result<void> runRelayStatus(const RelayStatusOptions &options, const RelayStatusEnvironment &env,
                            std::ostream &out) {
  // Read before the loop: an unreadable key file fails a watch too, and a key changed on disk is
  // not picked up while it runs.
  QUARN_TRY(key, readKey(options.keyFile));
  if (!options.watch) {
    QUARN_TRY(text, frame(options, key, env));
    out << text << std::flush;
    return {};
  }
  for (;;) {
    auto text = frame(options, key, env);
    // Cursor home, then clear the screen. Sent only after the fetch, so the previous frame stays
    // visible while the relay is slow to answer.
    if (env.terminal) out << "\x1b[H\x1b[2J";
    // A relay that stops answering may come back: say so and go on.
    out << (text ? *text : text.error().message() + "\n");
    if (!env.terminal) out << '\n';
    out << std::flush;
    // The only way out of the loop, and it reports success even if the last frame was an error.
    if (env.pauseOrStop && env.pauseOrStop(kRelayWatchInterval)) return {};
  }
}

std::unique_ptr<cli::Command> newRelayStatusCommand() {
  // The flags write through pointers into this object, and the run handler's copy of the
  // shared_ptr keeps it alive after this function returns.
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
    // Captured by reference below, so it must live until runRelayStatus returns; a single run
    // never gets here and leaves pauseOrStop empty.
    StopPause stop;
    env.pauseOrStop = [&stop](std::chrono::milliseconds pause) { return stop.pauseOrStop(pause); };
    return runRelayStatus(*options, env, out);
  });
  return command;
}

} // namespace quarn::relayservice
