// `dispatcher status`: GET /status of a dispatcher, shown as tables (or as
// it came with --json), once or every two seconds until Ctrl-C.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "core/error.hpp"
#include "dispatcher/status_view.hpp"
#include "net/http_client.hpp"

namespace quarn::dispatcher {

struct StatusOptions {
  std::string dispatcherUrl;
  bool json = false;
  bool watch = false;
  std::int64_t timeoutSeconds = 10; // 0: no bound
  std::string keyFile{};            // read by readKey; empty: no key is sent
};

struct StatusEnvironment {
  net::HttpClient *http = nullptr;
  StatusViewOptions view{};
  bool terminal = false; // --watch clears the screen between frames
  // Waits up to the pause between frames; true when the user asked to stop.
  std::function<bool(std::chrono::milliseconds)> pauseOrStop;
};

inline constexpr std::chrono::milliseconds kWatchInterval{2000};

// The /status URL of a dispatcher base URL.
[[nodiscard]] std::string statusUrl(std::string_view dispatcherUrl);

// The most of a /status reply read: a queue of long requests is large, an
// endless reply is not.
inline constexpr std::size_t kMaxStatusReplyBytes = 64 * 1024 * 1024;

// The /status body, asked for with "Authorization: Bearer <key>" when a
// key is given. Errors name the URL: "dispatcher at <url> does not
// answer: <reason>", or "dispatcher at <url> returned HTTP <status>: <body>".
[[nodiscard]] Result<std::string> fetchStatus(const StatusOptions &options, std::string_view key,
                                              net::HttpClient &http);

[[nodiscard]] Result<void> runStatus(const StatusOptions &options, const StatusEnvironment &env,
                                     std::ostream &out);

// The `status` command.
std::unique_ptr<cli::Command> newStatusCommand();

} // namespace quarn::dispatcher
