#include "agent/wakeup.hpp"

#include <atomic>
#include <mutex>
#include <ostream>

#include <unistd.h>

#include <fmt/format.h>

#include "agent/free_notice.hpp"
#include "agent/wakeup_listener.hpp"
#include "core/hmac.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "net/http_server.hpp"
#include "net/interfaces.hpp"
#include "relay/relay_client.hpp"

namespace quarn::agent {
namespace {

// Closes the WAKEUP output on every way out of runWakeup.
class CloseOnExit {
public:
  explicit CloseOnExit(std::shared_ptr<LineOutput> output) : output_(std::move(output)) {}
  ~CloseOnExit() { output_->close(); }
  CloseOnExit(const CloseOnExit &) = delete;
  CloseOnExit &operator=(const CloseOnExit &) = delete;

private:
  std::shared_ptr<LineOutput> output_;
};

struct Resolved {
  std::string slot;
  std::int64_t port;
  std::string logFile;
  bool defaultLogFile = false;
};

// Something to watch: an issue, a branch or everything.
Result<void> checkWatchTarget(const RelayOptions &relayFlags) {
  if (relayFlags.issue == 0 && relayFlags.branch.empty() && !relayFlags.all) {
    return fail("one of --issue, --branch, or --all is required");
  }
  return {};
}

// The slot and port from the worktree path for the flags not given, and
// the default log file.
Resolved resolveSlot(const WakeupOptions &options, const WakeupEnvironment &env) {
  Resolved r{options.slot, options.port, options.logFile};
  if (!(options.slotGiven && options.portGiven)) {
    if (auto info = env.currentSlot()) {
      if (!options.slotGiven) r.slot = info->name;
      if (!options.portGiven) r.port = info->port;
    }
  }
  if (!options.logFileGiven && !r.slot.empty()) {
    r.logFile = fmt::format("/tmp/wakeup-{}.log", r.slot);
    r.defaultLogFile = true;
  }
  return r;
}

// The stream for WAKEUP lines: the log file, else our standard output.
Result<std::shared_ptr<LineOutput>> openWakeupOutput(const Resolved &resolved,
                                                     const WakeupEnvironment &env) {
  if (resolved.logFile.empty()) {
    return std::make_shared<LineOutput>(env.stdoutFd, LineOutput::Ownership::borrowed);
  }
  auto opened = LineOutput::openAppend(resolved.logFile, resolved.defaultLogFile);
  if (!opened) {
    return failWrapped(fmt::format("opening log file {}", resolved.logFile), opened.error());
  }
  env.printErr(fmt::format("logging to {}\n", resolved.logFile));
  return *opened;
}

// The URL the relay posts to: --url, else this machine's LAN address.
Result<std::string> listenerUrlOf(const RelayOptions &relayFlags, const Resolved &resolved,
                                  const WakeupEnvironment &env) {
  if (!relayFlags.url.empty()) return relayFlags.url;
  auto ip = env.lanIP();
  if (!ip) return failWrapped("auto-detecting LAN IP", ip.error());
  return fmt::format("http://{}:{}/wakeup", *ip, resolved.port);
}

// The host and port of a URL, as a client of it names them in Host.
std::string authorityOf(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// The registration with the relay, and its removal at the end. With a
// relay token, the URL registered carries it; lines show it as "token=…".
// With a key, both calls carry it as a Bearer field for a relay that wants
// it.
class RelayRegistration {
public:
  RelayRegistration(const RelayOptions &relayFlags, const std::string &listenerUrl,
                    std::string_view relayToken, std::string key, const WakeupEnvironment &env)
      : relayFlags_(relayFlags), key_(std::move(key)), registerUrl_(relayFlags.relay + "/register"),
        registration_{relayFlags.repo, relayFlags.issue, relayFlags.branch,
                      withRelayToken(listenerUrl, relayToken)},
        shownUrl_(withRelayToken(maskKey(listenerUrl), relayToken.empty() ? "" : "…")), env_(env) {}

  // Bounded by --timeout; Ctrl-C still ends the process here.
  Result<void> add(std::optional<std::chrono::milliseconds> timeout) const {
    if (auto ok = relay::relayCall(*env_.http, relay::RelayVerb::registration, registerUrl_,
                                   registration_, timeout, key_);
        !ok) {
      return failWrapped("registering with relay", ok.error());
    }
    env_.printErr(fmt::format("registered: relay={} repo={} url={}\n", relayFlags_.relay,
                              relayFlags_.repo, shownUrl_));
    return {};
  }

  // Bounded so that a relay that never answers cannot keep the process
  // from ending; a failure is only a warning.
  void remove() const {
    if (auto ok = relay::relayCall(*env_.http, relay::RelayVerb::deregistration, registerUrl_,
                                   registration_, env_.shutdownCallTimeout, key_);
        !ok) {
      env_.printErr(fmt::format("warning: deregister failed: {}\n", ok.error().message()));
    } else {
      env_.printErr("deregistered\n");
    }
  }

private:
  const RelayOptions &relayFlags_;
  std::string key_;
  std::string registerUrl_;
  relay::agentRegistration registration_;
  std::string shownUrl_;
  const WakeupEnvironment &env_;
};

// The filter's line, when --events is given.
void describeFilter(const WakeupOptions &options, const EventFilter &filter,
                    const WakeupEnvironment &env) {
  if (options.events.empty()) return;
  env.printErr(fmt::format("event filter: {}\n", describeEventFilter(filter)));
}

// When the first SIGINT or SIGTERM stopped the server, if one did.
struct StopRecord {
  std::atomic<bool> stopped{false};
  std::atomic<std::chrono::steady_clock::rep> at{0};

  void mark() {
    at = std::chrono::steady_clock::now().time_since_epoch().count();
    stopped = true;
  }
  // The stop's time, or now when nothing stopped the server.
  [[nodiscard]] std::chrono::steady_clock::time_point since() const {
    return stopped ? std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(at.load()))
                   : std::chrono::steady_clock::now();
  }
};

// Tells the dispatcher the slot is free, when there is one to tell.
// It names the issue of the last dispatch received, so that a dispatcher
// that has since handed the slot newer work does not take it for done.
void sendFreeNotice(const WakeupOptions &options, const Resolved &resolved,
                    const WakeupEnvironment &env, std::optional<std::int64_t> issue,
                    const std::string &key) {
  if (resolved.slot.empty() || options.dispatcherUrl.empty()) return;
  if (auto ok = notifyDispatcherDone(*env.http, options.dispatcherUrl, resolved.slot,
                                     env.shutdownCallTimeout, issue, key);
      !ok) {
    env.printErr(fmt::format("warning: dispatcher notify failed: {}\n", ok.error().message()));
  } else {
    env.printErr(fmt::format("notified dispatcher: slot={} free\n", resolved.slot));
  }
}

} // namespace

WakeupEnvironment realWakeupEnvironment(std::ostream &err) {
  WakeupEnvironment env;
  env.http = &net::defaultHttpClient();
  env.currentSlot = slot::currentSlotInfo;
  env.lanIP = [] { return net::lanIP(); };
  // A stalled reader of our standard error must not hold up the listener.
  auto errWriter = startBufferedWriter(err, false);
  env.printErr = std::move(errWriter.write);
  env.flushErr = std::move(errWriter.flush);
  env.stdoutFd = STDOUT_FILENO;
  env.subscribeStop = subscribeToStopSignals;
  return env;
}

namespace {

// The listener's server options, with this run's relay token when there is
// a key.
Result<net::ServerOptions> listenerOptions(const WakeupEnvironment &env, const std::string &key,
                                           const std::string &slot) {
  // Browsers are refused: a web page could otherwise post a wake-up of its
  // choosing through the user's browser. With a key, /wakeup and /pending
  // want it, or the dispatcher's signature for this slot; the relay's
  // deliveries carry a token of this run in place of the key, so the key
  // never goes to whoever holds this address once we are gone. /healthz
  // stays open and proves the key to the dispatcher's identity check; it
  // takes no body, so none can trickle in past the key. Without a key, a
  // request naming a host other than an address, localhost or the one we
  // register is refused (DNS rebinding).
  net::ServerOptions serverOptions;
  serverOptions.maxBodyBytes = env.maxBodyBytes;
  serverOptions.refuseBrowserRequests = true;
  serverOptions.refuseForeignHosts = true;
  serverOptions.bodylessPaths = {"/healthz"};
  serverOptions.logLine = [print = env.printErr](std::string_view line) {
    print(std::string(line) + "\n");
  };
  if (!key.empty()) {
    QUARN_TRY(relayToken, randomHex(32));
    guardWithKey(serverOptions, key, slot, relayToken);
  }
  // /wakeup and /healthz only take a lock, append and write a line: the
  // event loop answers them. /pending, which may join tens of megabytes,
  // runs on a thread of the pool.
  serverOptions.handlers = net::HandlerThreads::pool;
  serverOptions.maxHandlerThreads = 4;
  return serverOptions;
}

Result<void> runWithKey(const WakeupOptions &options, const WakeupEnvironment &env,
                        const std::string &key) {
  if (auto ok = checkWatchTarget(options.relay); !ok) return ok;
  const Resolved resolved = resolveSlot(options, env);
  QUARN_TRY(serverOptions, listenerOptions(env, key, resolved.slot));
  net::HttpServer server(serverOptions);

  // The first SIGINT or SIGTERM stops the server, also before it serves
  // (it then ends at once), so the stop is taken before any step that may
  // wait; later ones are absorbed for as long as the subscription lives.
  StopRecord stop;
  auto subscription = env.subscribeStop([&] {
    env.printErr("shutting down...\n");
    stop.mark();
    server.stop();
  });

  QUARN_TRY(output, openWakeupOutput(resolved, env));
  CloseOnExit closeOutput(output);
  QUARN_TRY(listenerUrl, listenerUrlOf(options.relay, resolved, env));
  server.setAdvertisedHost(authorityOf(listenerUrl));
  const EventFilter filter = parseEventFilter(options.events);
  WakeupListener listener(
      {.slot = resolved.slot, .key = key, .filter = filter, .maxPendingBytes = env.maxPendingBytes},
      output, env.printErr);
  listener.addRoutes(server);

  // The port first: a listener that cannot have it registers nothing, so
  // the relay never sends this slot's events to whoever holds the port.
  // Nothing is registered after a stop; one that comes while the relay
  // answers ends serving at once, and the registration is undone below.
  if (auto bound = server.bind(env.listenHost, resolved.port); !bound) return fail(bound.error());
  const RelayRegistration registration(options.relay, listenerUrl, serverOptions.relayToken, key,
                                       env);
  const bool registered = !stop.stopped;
  if (registered) {
    if (auto ok = registration.add(callTimeout(options.timeoutSeconds)); !ok) return ok;
    describeFilter(options, filter, env);
    if (!stop.stopped) env.printErr(fmt::format("wakeup listener ready on :{}\n", resolved.port));
  }
  if (auto served = server.serve(); !served) {
    if (registered) registration.remove();
    return served;
  }

  if (registered) registration.remove();
  sendFreeNotice(options, resolved, env, listener.lastDispatchIssue(), key);
  // Requests still in progress get the rest of their grace, then the log
  // file is closed (by closeOutput) and the command ends.
  server.waitIdle(stop.since() + env.grace);
  return {};
}

Result<void> runMasked(const WakeupOptions &options, const WakeupEnvironment &env) {
  QUARN_TRY(key, readKey(options.keyFile));
  if (key.empty()) return runWithKey(options, env, key);
  // Nothing the command prints or returns shows the key.
  WakeupEnvironment masked = env;
  masked.printErr = [print = env.printErr, key](std::string_view text) {
    print(redact(text, key));
  };
  auto result = runWithKey(options, masked, key);
  if (!result) return fail("{}", redact(result.error().message(), key));
  return result;
}

} // namespace

Result<void> runWakeup(const WakeupOptions &options, const WakeupEnvironment &env) {
  auto result = runMasked(options, env);
  // The server's threads may still hold printErr a while: our lines are out
  // before the command ends, whoever drops it last.
  if (env.flushErr) env.flushErr();
  return result;
}

} // namespace quarn::agent
