// The dispatcher's HTTP interface over the engine: the route table, and
// the handlers tests call directly. Requests are read and checked here (method, body,
// JSON); what they ask goes to the Dispatcher, and what it says becomes the
// reply.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/dispatcher.hpp"
#include "net/http_server.hpp"

namespace quarn::dispatcher {

// Request bodies are read up to this many bytes; the rest is dropped unread
// into memory, so a cut body simply fails to parse.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// The options of the dispatcher's HTTP server.
[[nodiscard]] net::ServerOptions dispatcherServerOptions();

// Routes /wakeup, /slot/free, /slots, /queue, /broadcast, /status,
// /metrics, / and /healthz to the dispatcher. Handlers run on the server's
// threads and may outlive a stop: each keeps the dispatcher alive while it
// runs.
void Router(net::HttpServer &server, const std::shared_ptr<Dispatcher> &dispatcher);

// POST /wakeup, on the event loop: a relay event, answered when the
// dispatcher has decided (Dispatcher::takeEvent).
void AcceptWakeup(const std::shared_ptr<Dispatcher> &dispatcher, net::ServerRequest &&request,
                  const net::DeferredReply &reply);
void HandleSlotFree(Dispatcher &dispatcher, const net::ServerRequest &request,
                    net::ServerReply &reply);
void HandleSlots(const Dispatcher &dispatcher, const net::ServerRequest &request,
                 net::ServerReply &reply);
void HandleQueue(const Dispatcher &dispatcher, const net::ServerRequest &request,
                 net::ServerReply &reply);

} // namespace quarn::dispatcher
