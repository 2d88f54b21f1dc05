#include "agent/wakeup.hpp"

#include <atomic>
#include <mutex>
#include <ostream>

#include <unistd.h>

#include <fmt/format.h>

#include "agent/free_notice.hpp"
#include "agent/wakeup_listener.hpp"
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

// Steps 2 and 3: the slot and port from the worktree path for the flags
// not given, and the default log file.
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

} // namespace

WakeupEnvironment realWakeupEnvironment(std::ostream &err) {
  WakeupEnvironment env;
  env.http = &net::defaultHttpClient();
  env.currentSlot = slot::currentSlotInfo;
  env.lanIP = [] { return net::lanIP(); };
  auto mu = std::make_shared<std::mutex>();
  env.printErr = [mu, &err](std::string_view text) {
    std::lock_guard<std::mutex> lock(*mu);
    err << text << std::flush;
  };
  env.stdoutFd = STDOUT_FILENO;
  env.subscribeStop = [](std::function<void()> onStop) -> std::shared_ptr<void> {
    return std::make_shared<StopSignal>([onStop = std::move(onStop)](int) { onStop(); });
  };
  return env;
}

Result<void> runWakeup(const WakeupOptions &options, const WakeupEnvironment &env) {
  const RelayOptions &relayFlags = options.relay;
  // 1. Something to watch.
  if (relayFlags.issue == 0 && relayFlags.branch.empty() && !relayFlags.all) {
    return fail("one of --issue, --branch, or --all is required");
  }
  // 2, 3. Slot, port, log file.
  const Resolved resolved = resolveSlot(options, env);

  // 4. The stream for WAKEUP lines.
  std::shared_ptr<LineOutput> output;
  if (!resolved.logFile.empty()) {
    auto opened = LineOutput::openAppend(resolved.logFile, resolved.defaultLogFile);
    if (!opened)
      return failWrapped(fmt::format("opening log file {}", resolved.logFile), opened.error());
    output = *opened;
    env.printErr(fmt::format("logging to {}\n", resolved.logFile));
  } else {
    output = std::make_shared<LineOutput>(env.stdoutFd, LineOutput::Ownership::borrowed);
  }
  CloseOnExit closeOutput(output);

  // 5. The URL the relay posts to.
  std::string listenerUrl = relayFlags.url;
  if (listenerUrl.empty()) {
    auto ip = env.lanIP();
    if (!ip) return failWrapped("auto-detecting LAN IP", ip.error());
    listenerUrl = fmt::format("http://{}:{}/wakeup", *ip, resolved.port);
  }

  // 6. Registration, bounded by --timeout; Ctrl-C still ends the process here.
  const std::string registerUrl = relayFlags.relay + "/register";
  const relay::agentRegistration registration{relayFlags.repo, relayFlags.issue, relayFlags.branch,
                                              listenerUrl};
  if (auto ok = relay::relayCall(*env.http, relay::RelayVerb::registration, registerUrl,
                                 registration, callTimeout(options.timeoutSeconds));
      !ok) {
    return failWrapped("registering with relay", ok.error());
  }
  env.printErr(fmt::format("registered: relay={} repo={} url={}\n", relayFlags.relay,
                           relayFlags.repo, listenerUrl));

  // 7. Event filter.
  EventFilter filter;
  if (!options.events.empty()) {
    filter = parseEventFilter(options.events);
    env.printErr(fmt::format("event filter: {}\n", describeEventFilter(filter)));
  }

  // 8. Listener. Browsers are refused: a web page could otherwise post a
  // wake-up of its choosing through the user's browser.
  WakeupListener listener(
      {.slot = resolved.slot, .filter = std::move(filter), .maxPendingBytes = env.maxPendingBytes},
      output, env.printErr);
  net::ServerOptions serverOptions;
  serverOptions.maxBodyBytes = env.maxBodyBytes;
  serverOptions.refuseBrowserRequests = true;
  net::HttpServer server(serverOptions);
  listener.addRoutes(server);

  // 9. The first SIGINT or SIGTERM stops the server (12); later ones are
  // absorbed for as long as the subscription lives.
  std::atomic<bool> stopped{false};
  std::atomic<std::chrono::steady_clock::rep> stoppedAt{0};
  auto subscription = env.subscribeStop([&] {
    env.printErr("shutting down...\n");
    stoppedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stopped = true;
    server.stop();
  });

  // Bounded so that a relay that never answers cannot keep the process from
  // ending.
  const auto deregister = [&] {
    if (auto ok = relay::relayCall(*env.http, relay::RelayVerb::deregistration, registerUrl,
                                   registration, env.shutdownCallTimeout);
        !ok) {
      env.printErr(fmt::format("warning: deregister failed: {}\n", ok.error().message()));
    } else {
      env.printErr("deregistered\n");
    }
  };

  // 10, 11. Ready line, then bind and serve. A port in use ends the command,
  // but first the registration goes: left standing, it would send this
  // slot's events to whichever listener holds the port.
  env.printErr(fmt::format("wakeup listener ready on :{}\n", resolved.port));
  if (auto bound = server.bind(env.listenHost, resolved.port); !bound) {
    deregister();
    return fail(bound.error());
  }
  if (auto served = server.serve(); !served) return served;

  // 13. Deregistration.
  deregister();

  // 14. Dispatcher notice.
  if (!resolved.slot.empty() && !options.dispatcherUrl.empty()) {
    if (auto ok = notifyDispatcherDone(*env.http, options.dispatcherUrl, resolved.slot,
                                       env.shutdownCallTimeout);
        !ok) {
      env.printErr(fmt::format("warning: dispatcher notify failed: {}\n", ok.error().message()));
    } else {
      env.printErr(fmt::format("notified dispatcher: slot={} free\n", resolved.slot));
    }
  }

  // 15. Requests still in progress get the rest of their grace, then the
  // log file is closed (by closeOutput) and the command ends.
  const auto since = stopped ? std::chrono::steady_clock::time_point(
                                   std::chrono::steady_clock::duration(stoppedAt.load()))
                             : std::chrono::steady_clock::now();
  server.waitIdle(since + env.grace);
  return {};
}

} // namespace quarn::agent
