/*
 * Fetches the dispatcher's /status reply over HTTP and prints it once, or again and again while
 * watching. The command's run callback builds an environment with the HTTP client and what is
 * known of the terminal, and runStatus reads the key once and asks frame for each text to show.
 * frame has fetchFrame return either the raw body or the rendered tables, then passes the text or
 * its error through redact. A failed fetch ends a single run, but is only printed while watching.
 */
#include "status/status_command.hpp"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "cli/timeout_flag.hpp"
#include "config/defaults.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "core/terminal.hpp"
#include "net/status_error.hpp"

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

std::string_view withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return url;
}

Result<std::string> fetchFrame(const StatusOptions &options, std::string_view key,
                               const StatusEnvironment &env) {
  QUARN_TRY(body, fetchStatus(options, key, *env.http));
  // The body goes out unparsed, so a reply that readStatusReply would refuse is still printed.
  if (options.json) return body;
  QUARN_TRY(status, readStatusReply(body));
  return renderStatus(status, env.view);
}

// A frame, or its error, without the key: a peer that echoes what it got
// never makes us print it.
Result<std::string> frame(const StatusOptions &options, std::string_view key,
                          const StatusEnvironment &env) {
  auto text = fetchFrame(options, key, env);
  if (key.empty()) return text;
  // Only the message is rewritten; the kind is carried over so that callers can still tell errors
  // apart.
  if (!text) return fail(Error(redact(text.error().message(), key), text.error().kind()));
  return redact(*text, key);
}

// Unset gives nullopt and set but empty gives an empty string, so callers can tell the two apart.
// The value is copied because a later change of the environment may overwrite what getenv points
// to.
std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

} // namespace

std::string statusUrl(std::string_view dispatcherUrl) {
  return std::string(withoutTrailingSlash(dispatcherUrl)) + "/status";
}

Result<std::string> fetchStatus(const StatusOptions &options, std::string_view key,
                                net::HttpClient &http) {
  // This form, passed through maskKey, is for error texts only; the request below uses the URL as
  // given.
  const std::string shown = maskKey(withoutTrailingSlash(options.dispatcherUrl));
  net::HttpRequest request;
  request.method = "GET";
  request.url = statusUrl(options.dispatcherUrl);
  request.headers.push_back({"Accept", "application/json"});
  // In a header, never in the URL: errors show the URL.
  if (!key.empty()) request.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  request.timeout = cli::callTimeout(options.timeoutSeconds);
  request.maxBodyBytes = kMaxStatusReplyBytes;
  auto reply = http.send(request);
  if (!reply) return fail("dispatcher at {} does not answer: {}", shown, reply.error().message());
  // Only 200 is taken as success; another 2xx is reported as an error too.
  if (reply->status != 200) {
    return fail(net::statusErrorText(reply->status, reply->body,
                                     fmt::format("dispatcher at {} returned ", shown),
                                     net::BodyShown::trimmed));
  }
  // The body is a member of a local object, so a plain return would copy it.
  return std::move(reply->body);
}

Result<void> runStatus(const StatusOptions &options, const StatusEnvironment &env,
                       std::ostream &out) {
  // Read once, before the loop: a key file changed while watching has no effect, and a key that
  // cannot be read ends even a watch at once.
  QUARN_TRY(key, readKey(options.keyFile));
  if (!options.watch) {
    QUARN_TRY(text, frame(options, key, env));
    out << text << std::flush;
    return {};
  }
  for (;;) {
    auto text = frame(options, key, env);
    // Moves the cursor home and clears the screen. This comes after the fetch, so the old frame
    // stays visible while the dispatcher is being asked.
    if (env.terminal) out << "\x1b[H\x1b[2J";
    // A dispatcher that stops answering may come back: say so and go on.
    out << (text ? *text : text.error().message() + "\n");
    if (!env.terminal) out << '\n';
    out << std::flush;
    // True ends the watch as a success. With no pauseOrStop set the loop would neither pause nor
    // end, so a caller that watches has to supply one.
    if (env.pauseOrStop && env.pauseOrStop(kWatchInterval)) return {};
  }
}

std::unique_ptr<cli::Command> newStatusCommand() {
  // The flags write into this object through its address. The run callback holds a copy of the
  // shared_ptr, which keeps those addresses valid after this function returns.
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
    // Captures stop by reference, which holds because stop lives until runStatus has returned.
    env.pauseOrStop = [&stop](std::chrono::milliseconds pause) { return stop.pauseOrStop(pause); };
    return runStatus(*options, env, out);
  });
  return command;
}

} // namespace quarn::dispatcher
