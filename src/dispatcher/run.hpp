// `dispatcher run`: slots from the flags, a token, the address slots and the
// relay reach us on, the Dispatcher, the relay registration, and the server
// until the first SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "engine/dispatcher.hpp"
#include "engine/state_journal.hpp"
#include "net/http_client.hpp"

namespace quarn::dispatcher {

struct RunOptions {
  std::string repo;
  std::string relay;
  std::int64_t port = 0;
  std::vector<std::string> slots;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string forgejoTokenFile; // read when --forgejo-token is empty
  std::string advertiseHost;    // empty: the detected LAN address
  std::string stateFile;        // empty: nothing is written anywhere
  // Who may command the agents (dispatcher/authors.hpp); all empty: anyone.
  std::vector<std::string> allowUsers;
  std::string minPermission;
  std::vector<std::string> ignoreUsers;
  std::string keyFile; // empty: no key
  std::int64_t maxQueue = static_cast<std::int64_t>(kDefaultMaxQueue);
  std::int64_t maxQueueBytes = static_cast<std::int64_t>(kDefaultMaxQueueBytes);
  std::int64_t drainInterval = kDefaultDrainInterval.count(); // seconds; 0: no retried drains
};

// What the command reaches outside the process; realRunEnvironment gives
// the real ones, tests their own.
struct RunEnvironment {
  net::HttpClient *http = nullptr; // relay, slots and Forgejo
  std::function<Result<std::string>(std::string_view host)> resolveToken;
  std::function<Result<std::string>()> lanIP;
  Logger log{Logger::Writer{}};
  // Calls onStop (on another thread) at the first SIGINT or SIGTERM; later
  // ones are absorbed while the handle lives.
  std::function<std::shared_ptr<void>(std::function<void()> onStop)> subscribeStop;
  std::string listenHost = "0.0.0.0";
  // Bounds the deregistration at shutdown: a relay that never answers must
  // not keep the service from ending.
  std::chrono::milliseconds deregisterTimeout{10000};
  std::chrono::milliseconds commentTimeout{10000};
  // Bounds the question for the token's account at start: a Forgejo that is
  // slow to answer holds the start-up no longer than this.
  std::chrono::milliseconds accountTimeout{3000};
  std::chrono::milliseconds slotTimeout{5000};
  std::string version{}; // what /status reports
};

// The most of Forgejo's answer about the token's account that is read.
inline constexpr std::size_t kMaxAccountReplyBytes = 1024 * 1024;

[[nodiscard]] RunEnvironment realRunEnvironment(Logger log);

// Each "name=URL" value split at its first "="; fails with
// `invalid --slot "<value>": expected name=URL` on the first value without
// "=", or with nothing before or after it.
[[nodiscard]] Result<std::vector<SlotConfig>>
parseSlotFlags(const std::vector<std::string> &values);

// The host part of --forgejo-url as the token lookup wants it: without a
// leading "https://", then without a leading "http://".
[[nodiscard]] std::string forgejoTokenHost(std::string_view forgejoUrl);

// Where the Forgejo token came from.
enum class TokenSource { flag, file, lookup };

struct FoundToken {
  std::string token;
  TokenSource source = TokenSource::flag;
};

// The Forgejo token of `dispatcher run` and `doctor`: --forgejo-token, else
// the one line of --forgejo-token-file (as readSecretFile reads it), else
// what lookUp finds for forgejoTokenHost(--forgejo-url). The file's and
// lookUp's errors come back as they are; the token itself is in no message.
// Once a flag or a file gave it, the process stays out of core dumps.
using TokenLookup = std::function<Result<std::string>(std::string_view host)>;
[[nodiscard]] Result<FoundToken> findToken(const RunOptions &options, const TokenLookup &lookUp);

[[nodiscard]] Result<void> runDispatcher(const RunOptions &options, const RunEnvironment &env);

} // namespace quarn::dispatcher
