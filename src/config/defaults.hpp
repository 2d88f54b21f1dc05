// Deployment settings: the organisation's own servers and the ports the
// commands agree on. The hosts are placeholders under the reserved .example
// domain; a team sets its real ones once in the environment (below) or here.
#pragma once

#include <cstdint>
#include <string_view>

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
// The relay service listens here (Forgejo's webhooks and the listeners'
// registrations).
inline constexpr std::int64_t kDefaultRelayPort = 18080;
// A wakeup listener's port when no slot is detected (slot 1's port).
inline constexpr std::int64_t kDefaultWakeupPort = 19999;

// Environment variables that stand in for a flag not given on the command
// line (flag over environment over the built-in default), by flag name; they
// apply to that flag on every command that has it, or, for a setting that
// names a command ("relay run"), on that command alone, where it stands in
// for a setting of the same flag that names none.
struct EnvironmentSetting {
  std::string_view flag;
  std::string_view variable;
  std::string_view command{}; // the command's words under the root; empty: every command
};
inline constexpr EnvironmentSetting kEnvironmentSettings[] = {
    {"relay", "QUARN_RELAY"},
    {"host", "QUARN_FORGEJO_HOST"},
    {"forgejo-url", "QUARN_FORGEJO_URL"},
    {"repo", "QUARN_REPO"},
    {"state-file", "QUARN_STATE_FILE"},
    {"allow-user", "QUARN_ALLOW_USERS"},
    {"min-permission", "QUARN_MIN_PERMISSION"},
    {"ignore-user", "QUARN_IGNORE_USERS"},
    {"key-file", "QUARN_KEY_FILE"},
    {"max-queue", "QUARN_MAX_QUEUE"},
    {"max-queue-bytes", "QUARN_MAX_QUEUE_BYTES"},
    {"drain-interval", "QUARN_DRAIN_INTERVAL"},
    {"dispatcher-url", "QUARN_DISPATCHER_URL"},
    {"port", "QUARN_RELAY_PORT", "relay run"},
    {"state-file", "QUARN_RELAY_STATE_FILE", "relay run"},
    {"webhook-secret-file", "QUARN_WEBHOOK_SECRET_FILE", "relay run"},
};

} // namespace quarn::config
