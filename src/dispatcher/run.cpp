#include "dispatcher/run.hpp"
#include "dispatcher/endpoints.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/hmac.hpp"
#include "core/quote.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "dispatcher/state_store.hpp"
#include "engine/authors.hpp"
#include "forgejo/token.hpp"
#include "net/http_server.hpp"
#include "net/interfaces.hpp"
#include "relay/relay_client.hpp"

namespace quarn::dispatcher {
namespace {

// The token, with the look-up's failure told as the service tells it.
Result<std::string> serviceToken(const RunOptions &options, const RunEnvironment &env) {
  auto found = findToken(options, [&env](std::string_view host) -> Result<std::string> {
    auto token = env.resolveToken(host);
    if (!token) {
      return fail(Error(fmt::format("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, "
                                    "or configure tea)",
                                    token.error().message())));
    }
    return token;
  });
  if (!found) return fail(std::move(found.error()));
  return std::move(found->token);
}

Result<std::string> selfHost(const RunOptions &options, const RunEnvironment &env) {
  if (!options.advertiseHost.empty()) return options.advertiseHost;
  auto ip = env.lanIP();
  if (!ip) return failWrapped("detecting LAN IP", ip.error());
  return ip;
}

// What the stop and the start-up share. A stop may come at any step: the
// watcher deregisters only a registration already in place; one still in
// flight is undone by the start-up once the relay has answered. Either way
// exactly one of them deregisters.
class StopState {
public:
  // The watcher, at the stop: true when it is to deregister.
  bool stopAndTellWhetherRegistered() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    watcherBusy_ = true;
    return registered_;
  }
  void watcherDone() {
    std::lock_guard<std::mutex> lock(mu_);
    watcherBusy_ = false;
    done_.notify_all();
  }
  [[nodiscard]] bool stopped() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }
  // The start-up, once registered: true when a stop came meanwhile, so
  // the deregistration is its own to do.
  bool registeredAndTellWhetherStopped() {
    std::lock_guard<std::mutex> lock(mu_);
    registered_ = true;
    return stopped_;
  }
  // Waits until the watcher is done with what it shares with the command.
  void waitForWatcher() {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return !watcherBusy_; });
  }

private:
  std::mutex mu_;
  std::condition_variable done_;
  bool stopped_ = false;
  bool registered_ = false;
  bool watcherBusy_ = false;
};

// The token's own account, asked of Forgejo once at start, so that its
// comments (the acknowledgements) are never read for /claude. A failure is
// logged and changes nothing.
void ignoreTokenAccount(AuthorPolicy &policy, const RunOptions &options, const std::string &token,
                        const RunEnvironment &env) {
  auto account = forgejo::tokenAccount({.base = forgejo::apiBaseFromUrl(options.forgejoUrl),
                                        .token = token,
                                        .http = env.http,
                                        .rule = forgejo::kStrictStatusRule,
                                        .timeout = env.accountTimeout,
                                        .maxReplyBytes = kMaxAccountReplyBytes});
  if (!account) {
    env.log.printf("dispatcher: could not ask Forgejo for the token's account: {}",
                   account.error().message());
    return;
  }
  env.log.printf("dispatcher: the token's account is {}; its comments are never read for /claude",
                 *account);
  policy.ignoreUsers.push_back(std::move(*account));
}

// Asks Forgejo about permissions like the commenter posts: same server,
// token and time-out.
std::shared_ptr<AuthorGate> newAuthorGate(AuthorPolicy policy, const RunOptions &options,
                                          const std::string &token, const RunEnvironment &env) {
  env.log.line(describeAuthorPolicy(policy));
  ignoreTokenAccount(policy, options, token, env);
  return std::make_shared<AuthorGate>(
      std::move(policy), forgejo::Api{.base = forgejo::apiBaseFromUrl(options.forgejoUrl),
                                      .token = token,
                                      .http = env.http,
                                      .rule = forgejo::kStrictStatusRule,
                                      .timeout = env.commentTimeout,
                                      .maxReplyBytes = net::kMaxReplyBytes});
}

} // namespace

RunEnvironment realRunEnvironment(Logger log) {
  RunEnvironment env;
  env.http = &net::defaultHttpClient();
  env.resolveToken = [](std::string_view host) { return forgejo::resolveToken(host); };
  env.lanIP = [] { return net::lanIP(); };
  env.log = std::move(log);
  env.subscribeStop = subscribeToStopSignals;
  return env;
}

Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string> &values) {
  std::vector<SlotConfig> slots;
  for (const std::string &value : values) {
    const auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
      return fail("invalid --slot {}: expected name=URL", quote(value));
    }
    slots.push_back({value.substr(0, eq), value.substr(eq + 1)});
  }
  return slots;
}

std::string forgejoTokenHost(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url);
}

Result<FoundToken> findToken(const RunOptions &options, const TokenLookup &lookUp) {
  if (!options.forgejoToken.empty()) {
    forgejo::keepTokenOutOfCoreDumps();
    return FoundToken{.token = options.forgejoToken, .source = TokenSource::flag};
  }
  if (!options.forgejoTokenFile.empty()) {
    forgejo::keepTokenOutOfCoreDumps();
    QUARN_TRY(token, readSecretFile(options.forgejoTokenFile));
    return FoundToken{.token = std::move(token), .source = TokenSource::file};
  }
  QUARN_TRY(token, lookUp(forgejoTokenHost(options.forgejoUrl)));
  return FoundToken{.token = std::move(token), .source = TokenSource::lookup};
}

namespace {

// The state file, open (and locked while it lives) and read back; none
// without --state-file.
struct OpenedState {
  std::shared_ptr<StateStore> store;
  StoredState restored;
};
Result<OpenedState> openStateFile(const std::string &path, const LoadBounds &bounds) {
  if (path.empty()) return OpenedState{};
  QUARN_TRY(opened, StateStore::open(path));
  auto state = opened->load(bounds);
  if (!state) return failWrapped("state file " + path, state.error());
  return OpenedState{std::move(opened), std::move(*state)};
}

// The server's options: refuses browsers and, with a key, every request
// without it but /healthz, which the identity check and probes use, and the
// status page, which is fixed text and tells a visitor without the key how
// to open it (its /status needs the key). The relay's deliveries to /wakeup
// carry this run's relay token instead: a third-party relay can only call
// the URL it was given, and the key does not go into it. Without a key,
// every request naming a host other than an address, localhost or the host
// we advertise is refused (DNS rebinding: set once the host is known).
// /healthz takes no body, so none can trickle in past the key.
net::ServerOptions serverOptionsFor(const std::string &key, const std::string &relayToken,
                                    const Logger &log) {
  net::ServerOptions options = dispatcherServerOptions();
  options.refuseBrowserRequests = true;
  options.refuseForeignHosts = true;
  options.bodylessPaths = {"/healthz"};
  options.logLine = [log](std::string_view line) { log.line(line); };
  if (!key.empty()) {
    options.key = key;
    options.openPaths = {"/healthz", "/"};
    options.relayToken = relayToken;
    options.relayPaths = {"/wakeup"};
  }
  return options;
}

// The flags' numbers, checked before anything starts.
Result<void> checkLimits(const RunOptions &options) {
  if (options.maxQueue < 0)
    return fail("invalid --max-queue {}: expected 0 or more", options.maxQueue);
  if (options.maxQueueBytes < 0)
    return fail("invalid --max-queue-bytes {}: expected 0 or more", options.maxQueueBytes);
  if (options.drainInterval < 0) {
    return fail("invalid --drain-interval {}: expected 0 or more seconds", options.drainInterval);
  }
  return {};
}

// The dispatcher of this run, with the table read back from the state file.
struct DispatcherParts {
  std::string selfURL;
  std::string token;
  AuthorPolicy authors;
  OpenedState state;
};
std::shared_ptr<Dispatcher> newDispatcher(const RunOptions &options, const RunEnvironment &env,
                                          const std::string &key, DispatcherParts &parts,
                                          const std::vector<SlotConfig> &slots) {
  auto commenter = std::make_shared<HTTPCommenter>(options.forgejoUrl, parts.token, *env.http,
                                                   env.commentTimeout);
  auto authors = newAuthorGate(std::move(parts.authors), options, parts.token, env);
  auto dispatcher =
      Dispatcher::create({.repo = options.repo,
                          .selfURL = parts.selfURL,
                          .relayURL = options.relay,
                          .commenter = std::move(commenter),
                          .client = env.http,
                          .slotTimeout = env.slotTimeout,
                          .log = env.log,
                          .authors = std::move(authors),
                          .slotKey = key,
                          .journal = parts.state.store,
                          .maxQueue = static_cast<std::size_t>(options.maxQueue),
                          .maxQueueBytes = static_cast<std::size_t>(options.maxQueueBytes),
                          .version = env.version,
                          .forgejoURL = options.forgejoUrl},
                         slots);
  if (parts.state.store) (void)dispatcher->restore(parts.state.restored);
  return dispatcher;
}

// The dispatcher's wildcard registration with the relay, and its undoing:
// by the stop's watcher once it stands, or by the start-up when the stop
// came while the relay was answering (StopState decides which). With a
// key, both calls carry it as a Bearer field for a relay that wants it.
class RelaySeat {
public:
  RelaySeat(const RunOptions &options, const RunEnvironment &env, std::string key)
      : env_(env), key_(std::move(key)), registerURL_(options.relay + "/register") {}

  void deregister() const {
    if (auto ok = relay::relayCall(*env_.http, relay::RelayVerb::deregistration, registerURL_,
                                   *registered_, env_.deregisterTimeout, key_);
        !ok) {
      env_.log.printf("dispatcher: deregister failed: {}", ok.error().message());
    }
  }

  // Registers repository and URL only. Nothing is registered after a stop;
  // true when the command is to go on serving.
  Result<bool> take(const RunOptions &options, StopState &stop, const std::string &url,
                    const std::string &shownURL) {
    const relay::agentRegistration registration{options.repo, 0, "", url};
    if (stop.stopped()) return false;
    if (auto ok = relay::relayCall(*env_.http, relay::RelayVerb::registration, registerURL_,
                                   registration, std::nullopt, key_);
        !ok) {
      return failWrapped("registering with relay", ok.error());
    }
    env_.log.printf("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                    options.relay, options.repo, shownURL);
    registered_ = registration;
    if (!stop.registeredAndTellWhetherStopped()) return true;
    deregister();
    return false;
  }

private:
  const RunEnvironment &env_;
  std::string key_;
  std::string registerURL_;
  std::optional<relay::agentRegistration> registered_; // once the relay said yes
};

// Serves until the stop; then the log is folded into the state file and
// removed, so the file alone holds the state (a request still finishing
// writes it again).
Result<void> serveUntilStopped(net::HttpServer &server, Dispatcher &dispatcher,
                               const RunOptions &options, const RunEnvironment &env,
                               StopState &stop, const std::shared_ptr<StateStore> &store) {
  // While requests wait in the queue, free slots are offered them again
  // now and then: a slot that was unreachable may be back.
  dispatcher.startDrainTimer(std::chrono::seconds(options.drainInterval));
  struct TimerStop {
    Dispatcher &dispatcher;
    ~TimerStop() { dispatcher.stopDrainTimer(); }
  } timerStop{dispatcher};

  env.log.printf("dispatcher: listening on :{}", options.port);
  auto served = server.serve();
  stop.waitForWatcher();
  if (store) {
    if (auto ok = store->checkpointAndClose(); !ok) {
      env.log.printf("dispatcher: state file {}: checkpoint at exit failed: {} ({}-wal stays "
                     "beside it)",
                     options.stateFile, ok.error().message(), options.stateFile);
    }
  }
  return served;
}

Result<void> runWithKey(const RunOptions &options, const RunEnvironment &env,
                        const std::string &key) {
  QUARN_TRY(slots, parseSlotFlags(options.slots));
  if (slots.empty()) return fail("at least one --slot is required");
  QUARN_TRY(authorPolicy,
            authorPolicyFromFlags(options.allowUsers, options.minPermission, options.ignoreUsers));
  if (auto checked = checkLimits(options); !checked) return checked;
  // The stop is taken from here on: the steps below may wait (Forgejo, the
  // relay), and a stop among them must not end the process before it has
  // undone its registration. The first signal is kept; the server, made
  // first, ends at once when it comes before serving.
  std::string relayToken;
  if (!key.empty()) {
    QUARN_TRY(made, randomHex(32));
    relayToken = std::move(made);
  }
  net::HttpServer server(serverOptionsFor(key, relayToken, env.log));
  RelaySeat seat(options, env, key);
  // The first signal deregisters (with the registration's very body) and
  // closes the server at once; requests in progress are abandoned. The
  // command returns only after the watcher is done with what it shares.
  StopState stop;
  auto subscription = env.subscribeStop([&] {
    const bool deregistering = stop.stopAndTellWhetherRegistered();
    env.log.line("dispatcher: shutting down...");
    if (deregistering) seat.deregister();
    server.stop();
    stop.watcherDone();
  });
  struct WaitForWatcher {
    StopState &stop;
    ~WaitForWatcher() { stop.waitForWatcher(); }
  } waitForWatcher{stop};

  // Rows beyond what the table can hold are not read.
  QUARN_TRY(state, openStateFile(options.stateFile,
                                 {.slots = slots.size() + 1000,
                                  .queue = static_cast<std::size_t>(options.maxQueue)}));
  QUARN_TRY(token, serviceToken(options, env));
  QUARN_TRY(host, selfHost(options, env));
  DispatcherParts parts{.selfURL = fmt::format("http://{}:{}", host, options.port),
                        .token = std::move(token),
                        .authors = std::move(authorPolicy),
                        .state = std::move(state)};
  server.setAdvertisedHost(host);
  const std::string registrationURL = withRelayToken(parts.selfURL + "/wakeup", relayToken);
  const std::string shownURL = withRelayToken(parts.selfURL + "/wakeup", key.empty() ? "" : "…");
  auto dispatcher = newDispatcher(options, env, key, parts, slots);

  // The port first: a dispatcher that cannot have it must not leave a
  // registration behind (the relay would deliver every event twice).
  Router(server, dispatcher);
  if (auto bound = server.bind(env.listenHost, options.port); !bound) return fail(bound.error());
  QUARN_TRY(serving, seat.take(options, stop, registrationURL, shownURL));
  if (!serving) return {};
  return serveUntilStopped(server, *dispatcher, options, env, stop, parts.state.store);
}

} // namespace

Result<void> runDispatcher(const RunOptions &options, const RunEnvironment &env) {
  QUARN_TRY(key, readKey(options.keyFile));
  if (key.empty()) return runWithKey(options, env, key);
  // Nothing the service logs or returns shows the key.
  RunEnvironment masked = env;
  masked.log = env.log.redacting(key);
  auto result = runWithKey(options, masked, key);
  if (!result) return fail("{}", redact(result.error().message(), key));
  return result;
}

} // namespace quarn::dispatcher
