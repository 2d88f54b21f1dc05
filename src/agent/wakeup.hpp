// `agent wakeup`: works out slot, port and log file, registers with the
// relay, serves the wakeup listener until told to stop, then deregisters
// and reports the slot free.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "agent/register_and_done.hpp"
#include "agent/relay_flags.hpp"
#include "config/defaults.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::agent {

struct WakeupOptions {
  RelayOptions relay{};
  std::int64_t port = config::kDefaultWakeupPort;
  std::string slot{};
  std::string logFile{};
  std::string dispatcherUrl{};
  std::string events{};
  std::int64_t timeoutSeconds = kDefaultCallTimeoutSeconds; // the registration at start
  std::string keyFile{}; // --key-file (or QUARN_KEY_FILE); empty: no key
  // Which of these were on the command line (even with their default).
  bool portGiven = false;
  bool slotGiven = false;
  bool logFileGiven = false;
};

// What the command needs from the world; realWakeupEnvironment gives the
// real ones, tests their own.
struct WakeupEnvironment {
  net::HttpClient *http = nullptr;
  SlotLookup currentSlot{};
  std::function<Result<std::string>()> lanIP{};
  std::function<void(std::string_view)> printErr{}; // one or more whole lines
  // Waits until what printErr took is written; runWakeup calls it last.
  std::function<void()> flushErr{};
  int stdoutFd = 1; // WAKEUP lines without a log file
  // Calls onStop (on another thread) when the service is to stop: the first
  // SIGINT or SIGTERM. The handle keeps the subscription until dropped.
  std::function<std::shared_ptr<void>(std::function<void()> onStop)> subscribeStop{};
  std::string listenHost = "0.0.0.0";
  std::chrono::milliseconds grace{5000};                // for requests in progress at stop
  std::chrono::milliseconds shutdownCallTimeout{10000}; // deregistration, free notice
  std::size_t maxBodyBytes = 1024 * 1024;
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
};

// Progress lines go to err, one whole line per write.
[[nodiscard]] WakeupEnvironment realWakeupEnvironment(std::ostream &err);

[[nodiscard]] Result<void> runWakeup(const WakeupOptions &options, const WakeupEnvironment &env);

} // namespace quarn::agent
