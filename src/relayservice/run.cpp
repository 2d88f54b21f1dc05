/*
 * Starts the relay service, keeps it running until a stop signal, and shuts it down in order.
 * runRelay checks the numbers, reads the key and the secrets and masks them in the log; serve then
 * opens the state file, builds the relay, restores it, binds the port and starts delivering. Much
 * of serve depends on the order of its local variables, because shutdown is their destruction in
 * reverse. Each step that fails returns its error, and whatever was set up by then is still
 * closed.
 */
#include "relayservice/run.hpp"

#include <fmt/format.h>

#include "core/secret.hpp"
#include "core/signals.hpp"
#include "net/http_server.hpp"
#include "relayd/relay.hpp"
#include "relayd/signature.hpp"
#include "relayservice/endpoints.hpp"
#include "relayservice/state_store.hpp"

namespace quarn::relayservice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The flags' numbers, checked before anything starts.
Result<void> checkLimits(const RelayRunOptions &options) {
  // Port 0 is allowed: the system then picks a free port, and serve logs the one it got.
  if (options.port < 0 || options.port > 65535)
    return fail("invalid --port {}: expected 0 to 65535", options.port);
  if (options.retryFor < 1)
    return fail("invalid --retry-for {}: expected 1 or more seconds", options.retryFor);
  if (options.maxPending < 1)
    return fail("invalid --max-pending {}: expected 1 or more", options.maxPending);
  if (options.dropAfter < 0) {
    return fail("invalid --drop-after {}: expected 0 (never) or more seconds", options.dropAfter);
  }
  return {};
}

// The webhook's secrets; none only with --insecure-unsigned.
Result<std::vector<std::string>> webhookSecrets(const RelayRunOptions &options, const Logger &log) {
  // A secret file wins over --insecure-unsigned: with both given the secrets are read and no
  // warning is logged.
  if (!options.webhookSecretFile.empty())
    return relayd::readWebhookSecrets(options.webhookSecretFile);
  if (!options.insecureUnsigned) {
    return fail("no webhook secret: set --webhook-secret-file or QUARN_WEBHOOK_SECRET_FILE "
                "(--insecure-unsigned takes deliveries without a signature)");
  }
  log.line("relay: WARNING: --insecure-unsigned: deliveries are taken without checking a "
           "signature; anyone who can reach this port can send events to the listeners");
  return std::vector<std::string>{};
}

// Each call to redacting returns a new logger on top of the last, so the result masks the key and
// the secrets together. An empty key has nothing to mask.
Logger redactingAll(Logger log, const std::string &key, const std::vector<std::string> &secrets) {
  if (!key.empty()) log = log.redacting(key);
  for (const std::string &secret : secrets)
    log = log.redacting(secret);
  return log;
}

// The state file, open (and locked while it lives) and read back; none
// without --state-file.
struct KeptState {
  std::shared_ptr<RelayStateStore> store;
  relayd::RelayState restored;
};
Result<KeptState> openStateFile(const RelayRunOptions &options,
                                const relayd::RelayOptions &relayOptions, const Logger &log) {
  // The empty KeptState has a null store, which serve takes as the sign that nothing is to be
  // restored or closed.
  if (options.stateFile.empty()) return KeptState{};
  QUARN_TRY(store, RelayStateStore::open(options.stateFile, relayOptions.duplicates));
  // Loading uses the same limits the relay will run with, so relayOptions must be complete before
  // this call. With a lower --max-pending than last time, the new limit is the one passed.
  auto restored = store->load({.eventsPerRegistration = relayOptions.delivery.maxPending,
                               .ids = relayOptions.duplicates.maxIds,
                               .idsFor = relayOptions.duplicates.keepFor});
  if (!restored) return failWrapped("state file " + options.stateFile, restored.error());
  // Events are kept per lane, so the total is a sum: lanes holding 2 and 3 events are logged as 5.
  std::size_t waiting = 0;
  for (const auto &lane : restored->waiting)
    waiting += lane.events.size();
  log.printf("relay: state file {}: {} registration(s), {} event(s) waiting", options.stateFile,
             restored->registrations.size(), waiting);
  return KeptState{std::move(store), std::move(*restored)};
}

Result<void> serve(const RelayRunOptions &options, const RelayRunEnvironment &env,
                   const std::string &key, std::vector<std::string> secrets) {
  const Logger &log = env.log;
  relayd::RelayOptions relayOptions{
      .secrets = std::move(secrets),
      .delivery = {.retryFor = seconds(options.retryFor),
                   .maxPending = static_cast<std::size_t>(options.maxPending),
                   .dropAfter = seconds(options.dropAfter)},
      .version = env.version};
  relayd::RelaySeams seams{.sender = relayd::httpSender(*env.http), .log = log};
  QUARN_TRY(kept, openStateFile(options, relayOptions, log));
  // The journal goes in before create takes the seams. It stays null without a state file.
  seams.journal = kept.store;
  auto relay = relayd::Relay::create(std::move(relayOptions), std::move(seams));
  // Restoring comes before start, so events left from the last run are in place when delivery
  // begins.
  if (kept.store) relay->restore(kept.restored);
  // Runs on every way out of serve from here on, including a failed bind. It must be declared
  // after the relay and the store, which it refers to, and before the server, so that the server
  // is gone by the time the relay stops.
  struct CloseAtExit {
    const std::shared_ptr<RelayStateStore> &store;
    std::shared_ptr<relayd::Relay> &relay;
    const std::string &path;
    const Logger &log;
    ~CloseAtExit() {
      relay->stop(); // its posts end first: each may still note a delivered event
      if (!store) return;
      if (auto ok = store->checkpointAndClose(); !ok) {
        log.printf("relay: state file {}: checkpoint at exit failed: {} ({}-wal stays beside it)",
                   path, ok.error().message(), path);
      }
    }
  } closeAtExit{kept.store, relay, options.stateFile, log};

  net::HttpServer server(relayServerOptions(key, log));
  // The callback refers to server, so the subscription is declared after it and destroyed first; a
  // late signal cannot reach a dead server. Subscribing before the bind also covers a signal
  // during startup.
  auto subscription = env.subscribeStop([&] {
    log.line("relay: shutting down...");
    server.stop();
  });
  RelayRouter(server, relay);
  // Binding comes before start, so a port already in use ends the command before any event is
  // sent.
  QUARN_TRY(port, server.bind(env.listenHost, options.port));
  relay->start();
  log.printf("relay: listening on :{}{}", port, key.empty() ? "" : " (the key is required)");
  // Called once the port is bound, with the real number even when 0 was asked for.
  if (env.listening) env.listening(static_cast<std::uint16_t>(port));
  // Blocks until server.stop() is called from the subscription above, or serving fails.
  return server.serve();
}

} // namespace

RelayRunEnvironment realRelayRunEnvironment(Logger log) {
  RelayRunEnvironment env;
  env.http = &net::defaultHttpClient();
  env.log = std::move(log);
  env.subscribeStop = subscribeToStopSignals;
  return env;
}

Result<void> runRelay(const RelayRunOptions &options, const RelayRunEnvironment &env) {
  // Comes first because it touches no files: a bad number is reported before a missing key file.
  if (auto checked = checkLimits(options); !checked) return checked;
  QUARN_TRY(key, readKey(options.keyFile));
  QUARN_TRY(secrets, webhookSecrets(options, env.log));
  // Works on a copy, so the caller's environment keeps its own logger.
  RelayRunEnvironment masked = env;
  // Must come before secrets is moved into serve below; afterwards there would be nothing left to
  // mask.
  masked.log = redactingAll(env.log, key, secrets);
  auto result = serve(options, masked, key, std::move(secrets));
  if (!result) {
    // The error goes back to the caller and not through the masked log, so the key is masked in
    // its text separately. It is passed to fail as an argument, so braces in it are not read as a
    // format.
    std::string message = redact(result.error().message(), key);
    return fail("{}", message);
  }
  return result;
}

} // namespace quarn::relayservice
