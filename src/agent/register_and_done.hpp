// The work of `agent register`, `agent deregister` (one relay call) and
// `agent done` (one free notice), apart from their declarations. Each returns the
// text for standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/relay_flags.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "relay/relay_client.hpp"
#include "slot/slot_info.hpp"

namespace quarn::agent {

using relay::RelayVerb;

// "registered: relay=%s repo=%s url=%s\n" (or "deregistered: ...") after one
// relay call; needs --issue or --branch, and --url. With a key, the call
// carries it as a Bearer field, and the error never shows it.
[[nodiscard]] Result<std::string>
runRelayCommand(RelayVerb verb, const RelayOptions &options, net::HttpClient &client,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                const std::string &key = {});

struct DoneOptions {
  std::string slot{};
  std::string dispatcherUrl{};
  std::int64_t issue = 0; // the finished issue; 0: not named
  std::int64_t timeoutSeconds = kDefaultCallTimeoutSeconds;
  std::string key{}; // the shared key, sent as a Bearer field; none when empty
};

using SlotLookup = std::function<Result<slot::SlotInfo>()>;

// "slot %s marked free\n" after the free notice; the slot name from --slot,
// else from the working directory.
[[nodiscard]] Result<std::string> runDone(const DoneOptions &options, net::HttpClient &client,
                                          const SlotLookup &currentSlot);

} // namespace quarn::agent
