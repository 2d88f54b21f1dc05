// `relay status`: GET /status of a relay, shown as a head and two tables (or
// as it came with --json), once or every two seconds until Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "relayservice/status_view.hpp"

namespace quarn::relayservice {

struct RelayStatusOptions {
  std::string relayUrl;
  bool json = false;
  bool watch = false;
  std::int64_t timeoutSeconds = 10; // 0: no bound
  std::string keyFile{};            // read by readKey; empty: no key is sent
};

struct RelayStatusEnvironment {
  net::HttpClient *http = nullptr;
  RelayStatusViewOptions view{};
  // The clock the view counts ages to, read for each frame.
  std::function<relayd::WallClock::time_point()> now = [] { return relayd::WallClock::now(); };
  bool terminal = false; // --watch clears the screen between frames
  // Waits up to the pause between frames; true when the user asked to stop.
  std::function<bool(std::chrono::milliseconds)> pauseOrStop;
};

inline constexpr std::chrono::milliseconds kRelayWatchInterval{2000};

// The /status URL of a relay base URL.
[[nodiscard]] std::string relayStatusUrl(std::string_view relayUrl);

// The /status body, asked for with "Authorization: Bearer <key>" when a key
// is given. Errors name the URL: "relay at <url> does not answer: <reason>",
// or "relay at <url> returned HTTP <status>: <body>".
[[nodiscard]] Result<std::string> fetchRelayStatus(const RelayStatusOptions &options,
                                                   std::string_view key, net::HttpClient &http);

[[nodiscard]] Result<void> runRelayStatus(const RelayStatusOptions &options,
                                          const RelayStatusEnvironment &env, std::ostream &out);

// `relay status`.
[[nodiscard]] std::unique_ptr<cli::Command> newRelayStatusCommand();

} // namespace quarn::relayservice
