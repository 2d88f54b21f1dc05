// `relay run`: the secrets, the key, the state file, the relay and its
// server, until the first SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/defaults.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace quarn::relayservice {

struct RelayRunOptions {
  std::int64_t port = config::kDefaultRelayPort;
  std::string webhookSecretFile{}; // empty: refused unless insecureUnsigned
  bool insecureUnsigned = false;
  std::string keyFile{};          // empty: no key
  std::string stateFile{};        // empty: nothing is kept
  std::int64_t retryFor = 600;    // seconds an event is tried
  std::int64_t maxPending = 1000; // events waiting per registration
  std::int64_t dropAfter = 86400; // seconds of failures before a registration goes; 0: never
};

// What the command reaches outside the process; tests give their own.
struct RelayRunEnvironment {
  net::HttpClient *http = nullptr; // the posts to the listeners
  Logger log{Logger::Writer{}};
  // Calls onStop (on another thread) at the first SIGINT or SIGTERM.
  std::function<std::shared_ptr<void>(std::function<void()> onStop)> subscribeStop;
  std::string listenHost = "0.0.0.0";
  std::string version{};
  // Called once the server listens, with its port (tests ask for port 0).
  std::function<void(std::uint16_t port)> listening{};
};

[[nodiscard]] RelayRunEnvironment realRelayRunEnvironment(Logger log);

[[nodiscard]] Result<void> runRelay(const RelayRunOptions &options, const RelayRunEnvironment &env);

} // namespace quarn::relayservice
