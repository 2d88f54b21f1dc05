// Deployment settings: the organisation's own servers and the ports the
// commands agree on. The hosts are placeholders under the reserved .example
// domain; a deployment sets its real ones here.
#pragma once

#include <cstdint>

namespace quarn::config {

// Webhook relay base URL: https, host only, no trailing slash.
inline constexpr char kDefaultRelayUrl[] = "https://relay.zembrook.example";
// Forgejo host name (ci commands) and base URL (dispatcher comments).
inline constexpr char kDefaultForgejoHost[] = "forgejo.zembrook.example";
inline constexpr char kDefaultForgejoUrl[] = "https://forgejo.zembrook.example";
// The repository every command works on unless told otherwise.
inline constexpr char kDefaultRepo[] = "zembrook/quarn";

// The dispatcher listens here; slots send their free notice to it.
inline constexpr std::int64_t kDefaultDispatcherPort = 18081;
inline constexpr char kDefaultDispatcherUrl[] = "http://127.0.0.1:18081";
// A wakeup listener's port when no slot is detected (slot 1's port).
inline constexpr std::int64_t kDefaultWakeupPort = 19999;

} // namespace quarn::config
