// A small HTTP server for our services, on Boost.Asio with Boost.Beast's
// request parser.
//
// - Routes match the request path exactly (no patterns); each handler gets
//   every method and checks it itself (replyMethodNotAllowed). Other paths
//   get 404 "404 page not found".
// - One event-loop thread (the one in serve()) does all the reading and
//   writing; idle keep-alive connections and slow clients cost only memory.
//   Handlers run on that thread or on a small elastic pool of threads
//   (ServerOptions::handlers): handlers that wait must go to the pool. A
//   deferred route (routeDeferred) answers later instead, from any thread:
//   a request waiting for its reply holds no thread at all.
// - Connections are capped, in all and per source address. At the cap a new
//   connection takes the place of one that is done or idle, or that has
//   waited past a short grace for its request (its first byte, the rest of
//   its head or its body), oldest first; while none may give way, new
//   connections wait in the listen backlog. A source address over its own
//   cap gives up its own connection waiting longest, or the new one is
//   closed. The request head is capped in fields and bytes (431) and must
//   arrive within a deadline; reads and writes time out.
// - Request bodies are read up to a limit; beyond it the server answers 413
//   "request body too large" without calling the handler and closes the
//   connection, or, when the options say so, hands the handler the first
//   bytes up to the limit and reads the rest without keeping it. A POST
//   without Content-Length (and not chunked) has an empty body and is
//   answered at once. A path listed as taking no body answers a request
//   that announces one with 413 and closes, without reading it.
// - With refuseBrowserRequests, any request that carries an Origin header
//   (only browsers send one) gets 403 "forbidden" and reaches no handler.
// - With a key, requests without it get 401 "unauthorized" (open paths
//   aside) and reach no handler; a request may instead be signed for the
//   server's audience, or carry its relay token on the relay's paths.
//   Without one, refuseForeignHosts answers a Host other than an address,
//   localhost or the advertised host with 421 "misdirected request" (DNS
//   rebinding).
// - A Transfer-Encoding other than exactly "chunked" gets 501 (a coding we
//   do not implement) or 400 (two or more fields, or with Content-Length, or
//   in HTTP/1.0), and the connection closes: its body would otherwise be
//   read as a request of its own.
// - A body must arrive whole within a deadline of its head.
// - stop() ends accepting at once and may come from any thread, also before
//   serve() runs; requests under way are still finished (on a thread of
//   their own once serve() has returned) and waitIdle() gives them time.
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
#include "net/http_client.hpp"
#include "net/http_wire.hpp" // hostAccepted, the wire pieces the server uses

namespace quarn::net {

struct ServerRequest {
  std::string method{}; // as sent, case kept: "GET", "HEAD", "POST", ...
  std::string path{};   // percent-decoded, without the query
  std::string query{};  // raw text after '?'
  Headers headers{};
  std::string body{};
  // The body could not be read to its end (the client went away or stalled);
  // `body` holds what arrived.
  bool bodyIncomplete = false;
  // The body was longer than the server's limit and `body` holds its start
  // (only with OversizedBody::truncate).
  bool bodyTruncated = false;
  // Left by the route's loop handler for its handler on the pool (what it
  // has read of the request already); empty otherwise.
  std::shared_ptr<void> context{};
};

struct ServerReply {
  int status = 200;
  std::string body{};
  std::string contentType{}; // no Content-Type header when empty
  Headers headers{};
  // A body written as it is made, in place of `body`: called for the next
  // piece each time the one before is written, until it returns an empty
  // one. It runs on the event loop (it must not wait) and goes out chunked;
  // for HEAD and HTTP/1.0 requests the pieces are gathered first, on the
  // pool when the handler ran there (so a long body never holds up the
  // loop), else on the loop.
  std::function<std::string()> produce{};
  // Kept by the server until the reply is written or its connection is
  // gone, then dropped: a handler's object here learns when the reply's
  // memory is given back (a budget for large replies).
  std::shared_ptr<void> keepUntilSent{};
};

// Plain-text error reply: the message and a newline, text/plain; charset=utf-8.
void replyText(ServerReply &reply, int status, std::string_view message);
// 405 "method not allowed".
void replyMethodNotAllowed(ServerReply &reply);
// One compact JSON value (already written) and a newline, application/json, 200.
void replyJson(ServerReply &reply, std::string_view json);

using RouteHandler = std::function<void(const ServerRequest &, ServerReply &)>;

// The reply to a request of a deferred route, sent later from any thread.
// Copies share the one reply: the first send() goes out, later ones do
// nothing. When the last copy goes without a send, the request is answered
// 500 "internal server error", so no request is left without a reply.
class DeferredReply {
public:
  // deliver gets the one reply, on the thread that sends it.
  explicit DeferredReply(std::function<void(ServerReply)> deliver);
  void send(ServerReply reply) const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// A deferred route's handler. It runs on the event loop, so it must not
// wait: it hands the request and the reply on (to threads of its own, or
// to work that answers when its turn comes) and returns. Until the reply is
// sent the request counts as under way (waitIdle, and a stop finishes it).
using DeferredHandler = std::function<void(ServerRequest &&, DeferredReply)>;
// A route's handler for the event loop of a server whose handlers run on
// the pool: it answers the requests that never wait (no network, no lock
// that anyone holds across one) and returns true, sparing the hand-over to
// a thread and back; for any other it returns false with the reply
// untouched, and the route's handler gets the request on the pool, with
// whatever the loop handler left in its context.
using LoopHandler = std::function<bool(ServerRequest &, ServerReply &)>;

enum class OversizedBody {
  reject,   // 413 "request body too large"; the handler is not called
  truncate, // the handler gets the first maxBodyBytes bytes
};

// Where route handlers run.
enum class HandlerThreads {
  eventLoop, // on the event loop: for handlers that never wait
  pool,      // on the elastic pool: a waiting handler holds up no one else
};

struct ServerOptions {
  std::size_t maxBodyBytes = 1024 * 1024;
  OversizedBody oversizedBody = OversizedBody::reject;
  std::chrono::seconds readTimeout{30};  // per socket read
  std::chrono::seconds writeTimeout{30}; // per socket write
  std::chrono::seconds keepAliveTimeout{5};
  // 403 "forbidden" for every request with an Origin header, on every path
  // and method, before any handler runs: any web page can make the user's
  // browser post to a loopback or LAN server, and the browser names that
  // page in Origin; our own clients send none.
  bool refuseBrowserRequests = false;
  // With a key, a request reaches a route only when it carries the key,
  // as the query parameter "key" or as "Authorization: Bearer <key>";
  // others get 401 "unauthorized" before any handler runs. Keys are
  // compared in constant time. The paths listed stay open (/healthz).
  std::string key{};
  std::vector<std::string> openPaths{};
  // Without a key: 421 "misdirected request" for a request whose Host is
  // not an IP address, localhost or advertisedHost (each with an optional
  // port), before any handler runs. A web page that points a name of its
  // own at a loopback or LAN address (DNS rebinding) gets its name in Host;
  // our own clients name an address or the host we advertise. With a key
  // the key guards and Host is not looked at.
  bool refuseForeignHosts = false;
  std::string advertisedHost{};
  // Paths whose routes take no body: a request to one that announces a
  // body (a Content-Length above 0, or chunked) gets 413 "request body too
  // large" and the connection closes after the head, so that no body
  // trickling to an open path can hold a connection.
  std::vector<std::string> bodylessPaths{};
  // With a key and an audience, a request signed for that audience
  // (core/hmac: X-Quarn-Timestamp and X-Quarn-Signature over the method,
  // path and body) is accepted as if it carried the key; the signature is
  // checked once the body is in. Without an audience signatures are not
  // looked at.
  std::string signatureAudience{};
  // With a key, "token=<relayToken>" in the query is accepted on these
  // paths only: what the relay's deliveries carry in place of the key.
  std::string relayToken{};
  std::vector<std::string> relayPaths{};

  HandlerThreads handlers = HandlerThreads::pool;
  std::size_t maxHandlerThreads = 16;
  std::chrono::milliseconds handlerThreadIdle{10'000}; // then an idle one ends
  // Open connections at most; never more than the descriptor limit allows.
  std::size_t maxConnections = 1024;
  // Open connections from one source address at most. A new one over it
  // takes the place of that address's own connection waiting longest (done,
  // idle, or its request still arriving, however briefly), else it is
  // closed at once.
  std::size_t maxConnectionsPerPeer = 256;
  // At the cap, a connection done or idle after a reply gives way at once;
  // one that has waited this long for its request (since it was accepted,
  // or since the request's first byte, head or body alike) gives way too,
  // oldest first. While no connection may, new ones wait in the backlog.
  std::chrono::milliseconds giveWayAfter{2'000};
  // The request line and headers: fields and bytes at most (beyond: 431),
  // and the time from its first byte to its end.
  std::size_t maxHeaderFields = 100;
  std::size_t maxHeadBytes = 64 * 1024;
  std::chrono::milliseconds headTimeout{10'000};
  // The whole body must arrive within this time of the head's end, however
  // steadily it trickles in; a body past it is dropped and the connection
  // closed, without calling the handler.
  std::chrono::milliseconds bodyTimeout{30'000};
  // Gets a line (control characters escaped) for each handler that threw,
  // whose request was answered 500 "internal server error":
  // "http: <METHOD> <path>: handler failed: <what>". None when empty.
  std::function<void(std::string_view line)> logLine{};
};

class HttpServer {
public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer(); // stops; handlers still running keep what they use alive
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Adds an exact-path route. Before bind(). With onLoop, a pool server
  // offers each request to it on the event loop first.
  void route(const std::string &path, RouteHandler handler, LoopHandler onLoop = {});
  // Sets the host the service advertises (ServerOptions::advertisedHost),
  // for a service that learns it after making its server. Before bind().
  void setAdvertisedHost(std::string host);
  // Adds an exact-path route answered through a DeferredReply. Before bind().
  void routeDeferred(const std::string &path, DeferredHandler handler);

  // Binds host:port (0: any free port) and returns the port.
  [[nodiscard]] Result<int> bind(const std::string &host, std::int64_t port);
  // Serves on the calling thread until stop(); returns as soon as the server
  // no longer accepts connections. After bind().
  [[nodiscard]] Result<void> serve();
  // bind(), then serve() on a thread of its own; for tests and helpers.
  [[nodiscard]] Result<int> start(const std::string &host, std::int64_t port);

  // Stops accepting. Any thread, any time, more than once.
  void stop();
  // Waits until no handler is running, at most until the deadline; true
  // when none is.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

} // namespace quarn::net
