// The free notice: a slot tells the dispatcher it has finished its work.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::agent {

// POSTs {"slot":<name>} to dispatcherUrl + "/slot/free", with "issue" when
// the finished issue is known, and "Authorization: Bearer <key>" when there
// is a key. A reply below 300 is success; any other fails with
// "HTTP <status>: <body>", the body kept whole. No time-out unless one is
// given.
[[nodiscard]] Result<void>
notifyDispatcherDone(net::HttpClient &client, std::string_view dispatcherUrl,
                     std::string_view slotName,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     std::optional<std::int64_t> issue = std::nullopt, std::string_view key = {});

} // namespace quarn::agent
