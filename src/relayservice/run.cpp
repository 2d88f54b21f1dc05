#include "relayservice/run.hpp"

#include "core/signals.hpp"

namespace quarn::relayservice {

RelayRunEnvironment realRelayRunEnvironment(Logger log) {
  RelayRunEnvironment env;
  env.http = &net::defaultHttpClient();
  env.log = std::move(log);
  env.subscribeStop = subscribeToStopSignals;
  return env;
}

Result<void> runRelay(const RelayRunOptions &, const RelayRunEnvironment &) {
  return fail("relay run is not built yet");
}

} // namespace quarn::relayservice
