#include "dispatcher/run.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/hmac.hpp"
#include "core/quote.hpp"
#include "core/secret.hpp"
#include "core/signals.hpp"
#include "dispatcher/authors.hpp"
#include "dispatcher/state_store.hpp"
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

Result<void> runWithKey(const RunOptions &options, const RunEnvironment &env,
                        const std::string &key) {
  QUARN_TRY(slots, parseSlotFlags(options.slots));
  if (slots.empty()) return fail("at least one --slot is required");
  QUARN_TRY(authorPolicy,
            authorPolicyFromFlags(options.allowUsers, options.minPermission, options.ignoreUsers));
  if (options.maxQueue < 0)
    return fail("invalid --max-queue {}: expected 0 or more", options.maxQueue);
  if (options.maxQueueBytes < 0)
    return fail("invalid --max-queue-bytes {}: expected 0 or more", options.maxQueueBytes);
  if (options.drainInterval < 0) {
    return fail("invalid --drain-interval {}: expected 0 or more seconds", options.drainInterval);
  }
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
  std::optional<relay::agentRegistration> registered; // once the relay said yes
  const std::string registerURL = options.relay + "/register";
  const auto deregister = [&] {
    if (auto ok = relay::relayCall(*env.http, relay::RelayVerb::deregistration, registerURL,
                                   *registered, env.deregisterTimeout);
        !ok) {
      env.log.printf("dispatcher: deregister failed: {}", ok.error().message());
    }
  };
  // The first signal deregisters (with the registration's very body) and
  // closes the server at once; requests in progress are abandoned. The
  // command returns only after the watcher is done with what it shares.
  StopState stop;
  auto subscription = env.subscribeStop([&] {
    const bool deregistering = stop.stopAndTellWhetherRegistered();
    env.log.line("dispatcher: shutting down...");
    if (deregistering) deregister();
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
  const std::string selfURL = fmt::format("http://{}:{}", host, options.port);
  server.setAdvertisedHost(host);
  const std::string registrationURL = withRelayToken(selfURL + "/wakeup", relayToken);
  const std::string shownURL = withRelayToken(selfURL + "/wakeup", key.empty() ? "" : "…");

  auto commenter =
      std::make_shared<HTTPCommenter>(options.forgejoUrl, token, *env.http, env.commentTimeout);
  auto authors = newAuthorGate(std::move(authorPolicy), options, token, env);
  auto dispatcher =
      Dispatcher::create({.repo = options.repo,
                          .selfURL = selfURL,
                          .relayURL = options.relay,
                          .commenter = std::move(commenter),
                          .client = env.http,
                          .slotTimeout = env.slotTimeout,
                          .log = env.log,
                          .authors = std::move(authors),
                          .slotKey = key,
                          .journal = state.store,
                          .maxQueue = static_cast<std::size_t>(options.maxQueue),
                          .maxQueueBytes = static_cast<std::size_t>(options.maxQueueBytes),
                          .version = env.version,
                          .forgejoURL = options.forgejoUrl},
                         slots);
  if (state.store) (void)dispatcher->restore(state.restored);

  // The port first: a dispatcher that cannot have it must not leave a
  // registration behind (the relay would deliver every event twice).
  dispatcher->Router(server);
  if (auto bound = server.bind(env.listenHost, options.port); !bound) return fail(bound.error());

  // A wildcard listener: repository and URL only. Nothing is registered
  // after a stop; a stop that comes while the relay answers is undone here.
  const relay::agentRegistration registration{options.repo, 0, "", registrationURL};
  if (stop.stopped()) return {};
  if (auto ok =
          relay::relayCall(*env.http, relay::RelayVerb::registration, registerURL, registration);
      !ok) {
    return failWrapped("registering with relay", ok.error());
  }
  env.log.printf("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                 options.relay, options.repo, shownURL);
  registered = registration;
  if (stop.registeredAndTellWhetherStopped()) {
    deregister();
    return {};
  }

  // While requests wait in the queue, free slots are offered them again
  // now and then: a slot that was unreachable may be back.
  dispatcher->startDrainTimer(std::chrono::seconds(options.drainInterval));
  struct TimerStop {
    Dispatcher &dispatcher;
    ~TimerStop() { dispatcher.stopDrainTimer(); }
  } timerStop{*dispatcher};

  env.log.printf("dispatcher: listening on :{}", options.port);
  auto served = server.serve();
  stop.waitForWatcher();
  // The log folded into the file and removed: the file alone holds the
  // state. A request still finishing writes it again.
  if (state.store) {
    if (auto ok = state.store->checkpointAndClose(); !ok) {
      env.log.printf("dispatcher: state file {}: checkpoint at exit failed: {} ({}-wal stays "
                     "beside it)",
                     options.stateFile, ok.error().message(), options.stateFile);
    }
  }
  return served;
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
