// The relay's HTTP interface over relayd's Relay: Forgejo's deliveries on
// /forgejo, the listeners' /register, and /registrations, /status,
// /metrics and /healthz.
#pragma once

#include <memory>
#include <string>

#include "net/http_server.hpp"
#include "relayd/relay.hpp"

namespace quarn::relayservice {

// The server's options: bodies up to the largest delivery (413 beyond),
// browsers refused, and with a key every route but /forgejo (which its
// signature guards) and /healthz needs it.
[[nodiscard]] net::ServerOptions relayServerOptions(const std::string &key, const Logger &log);

// Routes the relay's paths. Handlers run on the server's threads and keep
// the relay alive while they run.
void RelayRouter(net::HttpServer &server, const std::shared_ptr<relayd::Relay> &relay);

} // namespace quarn::relayservice
