/*
 * Asks a dispatcher for its /status reply and prints it once, or over and over with --watch.
 * newStatusCommand binds the flags to a shared StatusOptions and gathers the terminal's settings.
 * runStatus then reads the key file once, before the first request, and each frame goes through
 * fetchStatus and, unless --json is set, through readStatusReply and renderStatus. A failed frame
 * ends a single run with its error, while a watch prints the error and goes on. A watch ends when
 * pauseOrStop returns true, which StopWatch arranges after a stop signal.
 */
#include "dispatcher/status_command.hpp"

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "config/defaults.hpp"
#include "core/signals.hpp"
#include "core/terminal.hpp"
#include "core/text.hpp"
#include "dispatcher/dispatcher_command.hpp"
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

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9". The cast to unsigned char matters where char is signed: bytes from 0x80 up
// would otherwise be negative and print with a minus sign.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string_view withoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/'))
    url.remove_suffix(1);
  return url;
}

Result<std::string> frame(const StatusOptions &options, std::string_view key,
                          const StatusEnvironment &env) {
  QUARN_TRY(body, fetchStatus(options, key, *env.http));
  // The body is returned before it is parsed, so --json also prints a reply that readStatusReply
  // would refuse.
  if (options.json) return body;
  QUARN_TRY(status, readStatusReply(body));
  return renderStatus(status, env.view);
}

// A variable that is set but empty gives an empty string, not nullopt, so the caller can tell the
// two apart.
std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Ctrl-C (or SIGTERM) ends the pause at once.
class StopWatch {
public:
  StopWatch()
      : signal_([this](int) {
          // stopped_ changes under the mutex so that a pause which has just tested it, but is not
          // yet waiting, cannot miss the wake-up.
          const std::lock_guard lock(mu_);
          stopped_ = true;
          cv_.notify_all();
        }) {}

  bool pauseOrStop(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu_);
    // Returns the predicate's value: false when the pause ran out, true once stopped. stopped_ is
    // never reset, so a signal that comes during a request makes the next pause return true
    // without waiting.
    return cv_.wait_for(lock, pause, [this] { return stopped_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  StopSignal signal_; // last: it calls into the members above
};

} // namespace

std::string statusUrl(std::string_view dispatcherUrl, std::string_view key) {
  std::string url = std::string(withoutTrailingSlash(dispatcherUrl)) + "/status";
  if (!key.empty()) url += "?key=" + percentEncode(key);
  return url;
}

Result<std::string> readKeyFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("reading key file {}: cannot open it", path);
  std::ostringstream text;
  text << file.rdbuf();
  // Trimming takes off the newline that editors leave at the end of a file; white space inside the
  // key stays.
  const std::string key(trimSpace(text.str()));
  // An empty key means "no key" to the code that builds the request, so a blank file has to fail
  // here or the request would go out without one.
  if (key.empty()) return fail("reading key file {}: it is empty", path);
  return key;
}

Result<std::string> fetchStatus(const StatusOptions &options, std::string_view key,
                                net::HttpClient &http) {
  const std::string shown(withoutTrailingSlash(options.dispatcherUrl));
  net::HttpRequest request;
  request.method = "GET";
  request.url = statusUrl(options.dispatcherUrl, key);
  request.headers.push_back({"Accept", "application/json"});
  // Zero or a negative number leaves the timeout as HttpRequest sets it by default.
  if (options.timeoutSeconds > 0) request.timeout = std::chrono::seconds(options.timeoutSeconds);
  auto reply = http.send(request);
  if (!reply) return fail("dispatcher at {} does not answer: {}", shown, reply.error().message());
  // Only 200 counts as an answer; any other status, other 2xx codes included, becomes an error
  // that carries the status and the body.
  if (reply->status != 200) {
    return fail(net::statusErrorText(reply->status, reply->body,
                                     fmt::format("dispatcher at {} returned ", shown),
                                     net::BodyShown::trimmed));
  }
  return std::move(reply->body);
}

Result<void> runStatus(const StatusOptions &options, const StatusEnvironment &env,
                       std::ostream &out) {
  std::string key;
  if (!options.keyFile.empty()) {
    QUARN_TRY(read, readKeyFile(options.keyFile));
    key = std::move(read);
  }
  if (!options.watch) {
    QUARN_TRY(text, frame(options, key, env));
    out << text << std::flush;
    return {};
  }
  for (;;) {
    // The reply is fetched before the screen is cleared, so the last frame stays visible while the
    // dispatcher is slow to answer.
    auto text = frame(options, key, env);
    if (env.terminal) out << "\x1b[H\x1b[2J";
    // A dispatcher that stops answering may come back: say so and go on.
    out << (text ? *text : text.error().message() + "\n");
    if (!env.terminal) out << '\n';
    out << std::flush;
    // The interval starts after a frame is printed, so frames are two seconds plus the request's
    // own time apart. With watch set the caller must supply pauseOrStop: without it the loop has
    // neither a pause nor an end.
    if (env.pauseOrStop && env.pauseOrStop(kWatchInterval)) return {};
  }
}

std::unique_ptr<cli::Command> newStatusCommand() {
  // The flags write through raw pointers into this struct. The run function holds a shared_ptr to
  // it, which keeps it alive after this function returns.
  auto options = std::make_shared<StatusOptions>();
  auto command = std::make_unique<cli::Command>(
      "status", "Show the dispatcher's slots, queue and recent work", kStatusLong);
  command->addStringFlag("dispatcher-url", &options->dispatcherUrl, config::kDefaultDispatcherUrl,
                         "dispatcher base URL");
  command->addBoolFlag("json", &options->json, false, "print the /status reply as it came");
  command->addBoolFlag("watch", &options->watch, false, "redraw every 2 seconds until Ctrl-C");
  command->addIntFlag("timeout", &options->timeoutSeconds, 10,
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
    // Made only for a watch, so a single request sets up no signal handling of its own. It has to
    // outlive runStatus, because pauseOrStop refers to it.
    StopWatch stop;
    env.pauseOrStop = [&stop](std::chrono::milliseconds pause) { return stop.pauseOrStop(pause); };
    return runStatus(*options, env, out);
  });
  return command;
}

} // namespace quarn::dispatcher
