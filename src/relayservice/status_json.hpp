// The relay's /status as JSON (placeholder until the status client lands).
#pragma once

#include <string>

#include "relayd/relay.hpp"

namespace quarn::relayservice {

[[nodiscard]] std::string writeRelayStatus(const relayd::RelayStatus &status);

} // namespace quarn::relayservice
