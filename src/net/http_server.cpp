// With request_framing.cpp (Beast's parser), the only file that includes
// Boost.Asio and Boost.Beast: they are heavy to compile and stay out of
// every header.
#include "net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fmt/format.h>

#include "core/hmac.hpp"
#include "core/log.hpp"
#include "net/http_wire.hpp"
#include "net/request_framing.hpp"
#include "net/worker_pool.hpp"

namespace quarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

constexpr const char *kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kReadChunk = 16 * 1024;
// Deadlines are checked by one timer for all connections, this often.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// After a reply that closes the connection: how long and how much of what
// the client still sends is read and dropped, so that closing with unread
// bytes does not reset the connection before the client has read the reply.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

// A source address, IPv4 as its IPv6-mapped form.
struct PeerKey {
  asio::ip::address_v6::bytes_type bytes{};
  bool operator==(const PeerKey &) const = default;
};
struct PeerKeyHash {
  std::size_t operator()(const PeerKey &key) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), sizeof high);
    std::memcpy(&low, key.bytes.data() + sizeof high, sizeof low);
    return std::hash<std::uint64_t>{}(high ^ (low * 0x9E3779B97F4A7C15ULL));
  }
};
PeerKey peerKeyOf(const asio::ip::address &address) {
  if (address.is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()};
  }
  return {address.to_v6().to_bytes()};
}

class Connection;

// Tells the service's log that a handler failed; a log that fails too is
// let go (the 500 still goes out).
void logHandlerFailure(const ServerOptions &options, const ServerRequest &request,
                       std::string_view why) noexcept {
  if (!options.logLine) return;
  try {
    options.logLine(escapeControls(
        fmt::format("http: {} {}: handler failed: {}", request.method, request.path, why)));
  } catch (...) {
  }
}

// Runs a handler; what it throws becomes a 500 and a line in the log.
ServerReply runRoute(const ServerOptions &options, const RouteHandler &handler,
                     const ServerRequest &request) {
  ServerReply reply;
  try {
    handler(request, reply);
    return reply;
  } catch (const std::exception &e) {
    logHandlerFailure(options, request, e.what());
  } catch (...) {
    logHandlerFailure(options, request, "unknown exception");
  }
  ServerReply failed;
  try {
    replyText(failed, 500, "internal server error");
  } catch (...) {
    failed.status = 500;
  }
  return failed;
}

// Runs the event loop until it is stopped or out of work. Completion
// handlers catch what they throw; this is the last line.
void runLoop(asio::io_context &ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
    }
  }
}

} // namespace

void replyText(ServerReply &reply, int status, std::string_view message) {
  reply.status = status;
  reply.body.assign(message);
  reply.body += '\n';
  reply.contentType = kTextType;
}

void replyMethodNotAllowed(ServerReply &reply) { replyText(reply, 405, "method not allowed"); }

struct DeferredReply::State {
  std::function<void(ServerReply)> deliver;
  std::atomic<bool> sent{false};

  void send(ServerReply reply) {
    if (sent.exchange(true)) return;
    // What deliver holds (the connection, the loop's work guard) goes with
    // it, also while copies of the reply are still about.
    auto once = std::move(deliver);
    deliver = nullptr;
    if (once) once(std::move(reply));
  }
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  explicit State(std::function<void(ServerReply)> d) : deliver(std::move(d)) {}
  ~State() {
    if (sent) return;
    try {
      ServerReply failed;
      replyText(failed, 500, "internal server error");
      send(std::move(failed));
    } catch (...) {
    }
  }
};

DeferredReply::DeferredReply(std::function<void(ServerReply)> deliver)
    : state_(std::make_shared<State>(std::move(deliver))) {}

void DeferredReply::send(ServerReply reply) const { state_->send(std::move(reply)); }

void replyJson(ServerReply &reply, std::string_view json) {
  reply.status = 200;
  reply.body.assign(json);
  reply.body += '\n';
  reply.contentType = "application/json";
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), pool(options.maxHandlerThreads, options.handlerThreadIdle) {}

  ServerOptions options;
  struct Route {
    RouteHandler handler;
    LoopHandler onLoop;       // empty: every request goes where options.handlers says
    DeferredHandler deferred; // set: the route answers through a DeferredReply
  };
  std::map<std::string, Route, std::less<>> routes;
  std::string host;
  int port = 0;
  std::size_t connectionCap = 1;
  std::thread serveThread; // start() only; joined by ~HttpServer
  std::atomic<bool> stopIssued{false};
  bool stopping = false; // event loop only

  std::mutex busyMu; // guards busy
  std::condition_variable idle;
  int busy = 0;

  // Every open connection. The event loop adds, sweeps and stops them; a
  // connection removes itself when it goes, which may be on a pool thread.
  // Those counted hold a place under the caps: a connection gives its
  // place up when it is evicted or goes.
  std::mutex connectionsMu;
  std::unordered_set<Connection *> connections;
  std::size_t counted = 0;
  std::unordered_map<PeerKey, std::size_t, PeerKeyHash> perPeer;

  WorkerPool pool;

  // Asio's objects come last: destroying the io_context destroys the
  // connections its pending operations hold, which unregister above.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweepTimer{ioc};
  asio::steady_timer backoffTimer{ioc};
  asio::steady_timer resumeTimer{ioc}; // accepting again once a place frees

  void acceptNext();
  void onAccept(error_code ec, tcp::socket socket);
  void backOffAccepting() noexcept;
  void admit(tcp::socket socket);
  Connection *pickVictim(SteadyClock::time_point now, SteadyClock::duration grace,
                         const PeerKey *peer);
  void acceptWhenRoom();
  void countIn(const PeerKey &peer) {
    ++counted;
    ++perPeer[peer];
  }
  void countOut(const PeerKey &peer) {
    --counted;
    const auto it = perPeer.find(peer);
    if (it != perPeer.end() && --it->second == 0) perPeer.erase(it);
  }
  std::size_t countOf(const PeerKey &peer) const {
    const auto it = perPeer.find(peer);
    return it == perPeer.end() ? 0 : it->second;
  }
  void armSweep();
  void sweep();
  void shutDown();
  void finishInBackground();

  void beginBusy() {
    std::lock_guard<std::mutex> lock(busyMu);
    ++busy;
  }
  void endBusy() {
    std::lock_guard<std::mutex> lock(busyMu);
    if (--busy == 0) idle.notify_all();
  }
  // The whole request against its signature, at the time it is handled.
  bool signatureAccepted(const RequestFraming &framing, const ServerRequest &request) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return !request.bodyIncomplete &&
           signatureValid(options.key, options.signatureAudience, now.count(), framing.signature,
                          request.method, request.path, request.body);
  }
  const Route *findRoute(std::string_view path) const {
    const auto it = routes.find(path);
    return it == routes.end() ? nullptr : &it->second;
  }
};

namespace {

// One client connection: reads a request, has it handled, writes the reply,
// and again while the connection is kept alive. Lives as long as one of its
// operations (or a handler on the pool) holds it.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
  Connection(HttpServer::Impl &server, tcp::socket socket, const PeerKey &peer);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void start() { awaitRequest(); }
  // At the stop: a connection between requests goes; one with a request
  // under way finishes it first.
  void closeIfIdle() {
    if (phase_ == Phase::idle || phase_ == Phase::lingering) close();
  }
  void closeIfLate(SteadyClock::time_point now) {
    if (now < deadline_) return;
    // A body not in by its deadline is dropped, not handed on cut short.
    if (phase_ == Phase::body && now >= bodyStarted_ + server_.options.bodyTimeout)
      dropBody_ = true;
    close();
  }
  // How readily the connection gives its place to a new one: 0 when it is
  // done (lingering), 1 when idle after a reply, 2 when it has waited at
  // least `grace` for its request (since it was accepted, or since the
  // request's first byte); -1 when it may not (a request under way, or
  // waiting less than that). Under connectionsMu, on the event loop.
  int giveWayRank(SteadyClock::time_point now, SteadyClock::duration grace) const {
    if (!socket_.is_open()) return -1;
    switch (phase_) {
    case Phase::lingering:
      return 0;
    case Phase::idle:
      if (served_) return 1;
      [[fallthrough]];
    case Phase::head:
    case Phase::body:
      return now - waitingSince() >= grace ? 2 : -1;
    default:
      return -1;
    }
  }
  // When a connection that has not yet waited its grace may give way.
  std::optional<SteadyClock::time_point> givesWayAt(SteadyClock::duration grace) const {
    if (!socket_.is_open()) return std::nullopt;
    if (phase_ == Phase::idle || phase_ == Phase::head || phase_ == Phase::body)
      return waitingSince() + grace;
    return std::nullopt;
  }
  SteadyClock::time_point waitingSince() const {
    return phase_ == Phase::idle ? idleSince_ : headStarted_;
  }
  const PeerKey &peer() const { return peer_; }
  // Under connectionsMu: its place goes to a new connection at once.
  void evict() noexcept {
    dropBody_ = true;
    close();
    uncount();
  }

private:
  enum class Phase { idle, head, body, handling, writing, lingering };

  void awaitRequest();
  void readSome();
  SteadyClock::time_point readDeadline() const;
  void onRead(error_code ec, std::size_t n);
  void parseBuffered();
  bool onHead();
  void onParseFailed(FramingFault fault);
  void sendContinue();
  void handle(bool incomplete);
  [[nodiscard]] bool answerOnLoop();
  void handOff();
  void defer();
  void gatherIfUnchunked(ServerReply &reply);
  void replyEarly(int status, std::string_view message);
  void sendReply(ServerReply &&reply);
  void write();
  void onWritten(error_code ec);
  void linger();
  void dropSome();
  void releaseBusy();
  // Under connectionsMu.
  void uncount() noexcept {
    if (!counted_) return;
    counted_ = false;
    server_.countOut(peer_);
  }
  void close() noexcept {
    error_code ignored;
    socket_.close(ignored);
  }
  // Completion handlers run their step through here: nothing they throw
  // reaches the event loop; the connection goes instead.
  template <typename Step> void guarded(Step &&step) noexcept {
    try {
      step();
    } catch (...) {
      close();
    }
  }

  HttpServer::Impl &server_;
  tcp::socket socket_;
  const PeerKey peer_;
  bool counted_ = true;
  beast::flat_buffer buffer_;
  std::optional<RequestFraming> parser_;
  const HttpServer::Impl::Route *route_ = nullptr;
  ServerRequest request_;
  ServerReply reply_;
  std::string out_;                      // the reply's head
  std::string outBody_;                  // and its body, moved out of the reply
  std::function<std::string()> produce_; // the rest of a chunked body
  std::shared_ptr<void> keepUntilSent_;  // the reply's, until it is written
  Phase phase_ = Phase::idle;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  SteadyClock::time_point idleSince_ = SteadyClock::now();
  SteadyClock::time_point headStarted_{};
  SteadyClock::time_point bodyStarted_{};
  bool served_ = false;   // a reply went out on this connection
  bool dropBody_ = false; // evicted, or the body missed its deadline
  bool busy_ = false;
  bool headRequest_ = false;
  bool closeAfterReply_ = false;
  bool checkSignature_ = false; // the request is let through if its signature holds
  std::size_t dropped_ = 0;
};

Connection::Connection(HttpServer::Impl &server, tcp::socket socket, const PeerKey &peer)
    : server_(server), socket_(std::move(socket)), peer_(peer),
      buffer_(server.options.maxHeadBytes + kReadChunk) {
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  std::lock_guard<std::mutex> lock(server_.connectionsMu);
  server_.connections.insert(this);
  server_.countIn(peer_);
}

Connection::~Connection() {
  releaseBusy();
  std::lock_guard<std::mutex> lock(server_.connectionsMu);
  server_.connections.erase(this);
  uncount();
}

void Connection::releaseBusy() {
  if (!busy_) return;
  busy_ = false;
  server_.endBusy();
}

// Between requests: pipelined bytes are parsed at once, else the next
// request is awaited for the keep-alive time.
void Connection::awaitRequest() {
  parser_.emplace(server_.options);
  route_ = nullptr;
  headRequest_ = false;
  closeAfterReply_ = false;
  checkSignature_ = false;
  phase_ = Phase::idle;
  idleSince_ = SteadyClock::now();
  if (buffer_.size() > 0) {
    phase_ = Phase::head;
    headStarted_ = SteadyClock::now();
    parseBuffered();
    return;
  }
  if (buffer_.capacity() > 2 * kReadChunk) buffer_.shrink_to_fit();
  readSome();
}

SteadyClock::time_point Connection::readDeadline() const {
  const auto now = SteadyClock::now();
  const auto &options = server_.options;
  if (phase_ == Phase::idle) return now + options.keepAliveTimeout;
  if (phase_ == Phase::head)
    return std::min(headStarted_ + options.headTimeout, now + options.readTimeout);
  if (phase_ == Phase::body)
    return std::min(bodyStarted_ + options.bodyTimeout, now + options.readTimeout);
  return now + options.readTimeout;
}

void Connection::readSome() {
  const std::size_t room = std::min(kReadChunk, buffer_.max_size() - buffer_.size());
  if (room == 0) return onParseFailed(FramingFault::headTooLarge);
  deadline_ = readDeadline();
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->guarded([&] { self->onRead(ec, n); });
                          });
}

void Connection::onRead(error_code ec, std::size_t n) {
  if (ec || !socket_.is_open()) {
    // A body cut short still reaches the handler, marked incomplete;
    // one dropped for its deadline or to make room does not.
    if (phase_ == Phase::body && !dropBody_) return handle(true);
    return close();
  }
  buffer_.commit(n);
  if (phase_ == Phase::idle) {
    phase_ = Phase::head;
    headStarted_ = SteadyClock::now();
  }
  parseBuffered();
}

void Connection::parseBuffered() {
  while (buffer_.size() > 0) {
    const auto *data = static_cast<const char *>(buffer_.data().data());
    const FramingStep step = parser_->put({data, buffer_.size()});
    buffer_.consume(step.used);
    if (step.state == FramingStep::State::needMore) break;
    if (step.state == FramingStep::State::failed) return onParseFailed(parser_->fault());
    if (phase_ == Phase::head && parser_->headDone() && !onHead()) return;
    if (parser_->done()) return handle(false);
    if (step.used == 0) break;
  }
  readSome();
}

// The head is in: refusals and unknown paths are answered before any body
// is read; from here the request counts as in progress.
bool Connection::onHead() {
  phase_ = Phase::body;
  bodyStarted_ = SteadyClock::now();
  const RequestFraming &parser = *parser_;
  headRequest_ = parser.request.method == "HEAD";
  route_ = server_.findRoute(parser.request.path);
  const HeadVerdict verdict = judgeHead(server_.options, parser, route_ != nullptr);
  if (verdict.refusal) {
    replyEarly(verdict.refusal->status, verdict.refusal->message);
    return false;
  }
  checkSignature_ = verdict.signatureDecides;
  busy_ = true;
  server_.beginBusy();
  if (parser.expectsContinue && !parser.done()) {
    sendContinue();
    return false;
  }
  return true;
}

void Connection::onParseFailed(FramingFault fault) {
  closeAfterReply_ = true;
  const Refusal refusal = refusalFor(fault);
  replyEarly(refusal.status, refusal.message);
}

// The client waits for this before it sends the body.
void Connection::sendContinue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  deadline_ = SteadyClock::now() + server_.options.writeTimeout;
  asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](error_code ec, std::size_t) {
                      self->guarded([&] {
                        if (ec) return self->close();
                        self->parseBuffered();
                      });
                    });
}

void Connection::handle(bool incomplete) {
  phase_ = Phase::handling;
  deadline_ = SteadyClock::time_point::max();
  request_ = std::move(parser_->request);
  request_.bodyIncomplete = incomplete;
  if (incomplete) closeAfterReply_ = true;
  if (checkSignature_ && !server_.signatureAccepted(*parser_, request_)) {
    ServerReply refused;
    replyText(refused, 401, "unauthorized");
    return sendReply(std::move(refused));
  }
  if (route_->deferred) return defer();
  if (server_.options.handlers == HandlerThreads::eventLoop) {
    return sendReply(runRoute(server_.options, route_->handler, request_));
  }
  if (answerOnLoop()) return sendReply(std::move(reply_));
  handOff();
}

// Offers the request to the route's loop handler; true when it answered
// (in reply_).
bool Connection::answerOnLoop() {
  if (!route_->onLoop) return false;
  try {
    if (route_->onLoop(request_, reply_)) return true;
  } catch (...) {
    request_.context.reset();
  }
  reply_ = {}; // the route's handler starts afresh, and tells what went wrong
  return false;
}

// Runs the handler on the pool; the reply comes back to the event loop,
// which the work guard keeps running until then.
void Connection::handOff() {
  auto server = server_.shared_from_this();
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      server->ioc.get_executor());
  auto job = [server, work, self = shared_from_this()]() mutable {
    self->reply_ = runRoute(server->options, self->route_->handler, self->request_);
    self->gatherIfUnchunked(self->reply_);
    self->releaseBusy(); // the reply is made
    try {
      asio::post(server->ioc,
                 [self] { self->guarded([&] { self->sendReply(std::move(self->reply_)); }); });
    } catch (...) {
      // No memory to hand it back: the connection goes with this job.
    }
    // The connection and the work guard go before the server they belong to.
    self.reset();
    work.reset();
  };
  if (server_.pool.submit(std::move(job))) return;
  ServerReply busy;
  replyText(busy, 503, "service unavailable");
  sendReply(std::move(busy));
}

// Hands the request to the route's deferred handler, here on the event
// loop; the reply comes back to the event loop whenever it is sent, and the
// work guard keeps the loop running until then.
void Connection::defer() {
  auto server = server_.shared_from_this();
  auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      server->ioc.get_executor());
  DeferredReply reply([server, work, self = shared_from_this()](ServerReply made) mutable {
    try {
      asio::post(server->ioc, [self, made = std::move(made)]() mutable {
        self->guarded([&] { self->sendReply(std::move(made)); });
      });
    } catch (...) {
      // No memory to hand it back: the connection goes with this reply.
    }
    // The connection and the work guard go before the server they belong to.
    self.reset();
    work.reset();
  });
  try {
    route_->deferred(std::move(request_), reply);
  } catch (...) {
    ServerReply failed;
    replyText(failed, 500, "internal server error");
    reply.send(std::move(failed));
  }
}

// A reply decided from the head alone (or a failed parse): a body the client
// may still be sending is not read, the connection closes after the reply.
void Connection::replyEarly(int status, std::string_view message) {
  if (!parser_->done()) closeAfterReply_ = true;
  ServerReply reply;
  replyText(reply, status, message);
  sendReply(std::move(reply));
}

// A reply that goes out unchunked (HEAD, HTTP/1.0) has its pieces gathered
// here, on the pool, so a long one does not hold up the event loop.
void Connection::gatherIfUnchunked(ServerReply &reply) {
  if (!reply.produce || !(headRequest_ || parser_->http10)) return;
  try {
    for (std::string piece = reply.produce(); !piece.empty(); piece = reply.produce())
      reply.body += piece;
  } catch (...) {
    reply = {};
    try {
      replyText(reply, 500, "internal server error");
    } catch (...) {
      reply.status = 500;
    }
  }
  reply.produce = nullptr;
}

void Connection::sendReply(ServerReply &&reply) {
  releaseBusy();
  const RequestFraming &parser = *parser_;
  const bool headDone = parser.headDone();
  if (server_.stopping || !headDone || !parser.keepAlive()) closeAfterReply_ = true;
  const bool http10 = headDone && parser.http10;
  bool chunked = false;
  if (reply.produce) {
    if (headRequest_ || http10) {
      // No chunks for these: the length is announced.
      for (std::string piece = reply.produce(); !piece.empty(); piece = reply.produce())
        reply.body += piece;
    } else {
      chunked = true;
      produce_ = reply.produce;
    }
    reply.produce = nullptr;
  }
  out_ = formatHead(reply.status, reply.contentType, reply.headers, reply.body.size(),
                    {.headRequest = headRequest_,
                     .chunked = chunked,
                     .close = closeAfterReply_,
                     .keepAliveHttp10 = http10});
  outBody_.clear();
  if (statusHasBody(reply.status) && !headRequest_ && !chunked) outBody_ = std::move(reply.body);
  keepUntilSent_ = std::move(reply.keepUntilSent);
  phase_ = Phase::writing;
  write();
}

void Connection::write() {
  deadline_ = SteadyClock::now() + server_.options.writeTimeout;
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(outBody_)};
  asio::async_write(socket_, pieces, [self = shared_from_this()](error_code ec, std::size_t) {
    self->guarded([&] { self->onWritten(ec); });
  });
}

void Connection::onWritten(error_code ec) {
  if (ec) {
    produce_ = nullptr;
    return close();
  }
  if (produce_) {
    out_ = chunkOf(produce_());
    outBody_.clear();
    if (out_.starts_with("0\r\n")) produce_ = nullptr;
    return write();
  }
  request_ = {};
  reply_ = {};
  outBody_ = std::string(); // its memory too
  served_ = true;
  keepUntilSent_.reset();
  if (closeAfterReply_ || server_.stopping) return linger();
  awaitRequest();
}

// Ends the sending side, so the client reads the reply to its end, then
// drops what it still sends for a short while before closing.
void Connection::linger() {
  phase_ = Phase::lingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  deadline_ = SteadyClock::now() + kLingerTime;
  buffer_.clear();
  dropped_ = 0;
  dropSome();
}

void Connection::dropSome() {
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->guarded([&] {
                              self->dropped_ += n;
                              if (ec || self->dropped_ >= kLingerBytes) return self->close();
                              self->dropSome();
                            });
                          });
}

} // namespace

void HttpServer::Impl::acceptNext() {
  acceptor.async_accept(
      [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

// Accepting never ends before the stop: a failure (no descriptors, no
// memory) waits a moment and tries again.
void HttpServer::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (stopping || !acceptor.is_open()) return;
  // A connection that went before it was taken is no reason to wait; any
  // other failure (no descriptors, no memory) is.
  if (ec && ec != asio::error::connection_aborted && ec != asio::error::try_again) {
    return backOffAccepting();
  }
  try {
    if (!ec) admit(std::move(socket));
    acceptWhenRoom();
  } catch (...) {
    backOffAccepting();
  }
}

void HttpServer::Impl::backOffAccepting() noexcept {
  try {
    backoffTimer.expires_after(kAcceptBackoff);
    backoffTimer.async_wait([this](error_code ec) {
      if (ec || stopping) return;
      try {
        acceptWhenRoom();
      } catch (...) {
        backOffAccepting();
      }
    });
  } catch (...) {
    // Not even a timer: accepting ends, the connections open go on.
  }
}

// A new connection from a source address at its own cap takes the place of
// that address's connection waiting longest, however briefly it has; with
// none (all its requests under way) the new one is closed at once. At the
// overall cap it takes the place of a connection done or idle after a
// reply, or else of the one that has waited longest past the grace for its
// request: idle and trickling clients cannot lock others out. (Accepting
// pauses while no connection may give way, so a new one rarely finds none.)
void HttpServer::Impl::admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return; // gone already
  const PeerKey peer = peerKeyOf(remote.address());
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    const auto now = SteadyClock::now();
    Connection *victim = nullptr;
    bool full = false;
    if (options.maxConnectionsPerPeer > 0 && countOf(peer) >= options.maxConnectionsPerPeer) {
      full = true;
      victim = pickVictim(now, SteadyClock::duration::zero(), &peer);
    } else if (counted >= connectionCap) {
      full = true;
      victim = pickVictim(now, options.giveWayAfter, nullptr);
    }
    if (full && victim == nullptr) {
      socket.close(ec);
      return;
    }
    if (victim != nullptr) victim->evict();
  }
  std::make_shared<Connection>(*this, std::move(socket), peer)->start();
}

// Under connectionsMu: the open connection that gives way most readily
// (lowest rank, then waiting longest), among one peer's or all.
Connection *HttpServer::Impl::pickVictim(SteadyClock::time_point now, SteadyClock::duration grace,
                                         const PeerKey *peer) {
  Connection *victim = nullptr;
  int victimRank = 0;
  for (Connection *connection : connections) {
    if (peer != nullptr && !(connection->peer() == *peer)) continue;
    const int rank = connection->giveWayRank(now, grace);
    if (rank < 0) continue;
    if (victim == nullptr || rank < victimRank ||
        (rank == victimRank && connection->waitingSince() < victim->waitingSince())) {
      victim = connection;
      victimRank = rank;
    }
  }
  return victim;
}

// Accepts the next connection when there is room for it, or a connection
// that may give way; else waits until one may (or for the next sweep, when
// connections that go may have freed places). Meanwhile new connections
// wait in the listen backlog in their order of arrival, so a client that
// connects once is not outrun by others reconnecting over and over.
void HttpServer::Impl::acceptWhenRoom() {
  if (stopping || !acceptor.is_open()) return;
  const auto now = SteadyClock::now();
  auto wake = now + kSweepInterval;
  bool room = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    room = counted < connectionCap;
    for (auto it = connections.begin(); !room && it != connections.end(); ++it) {
      if ((*it)->giveWayRank(now, options.giveWayAfter) >= 0) {
        room = true;
      } else if (const auto at = (*it)->givesWayAt(options.giveWayAfter)) {
        wake = std::min(wake, *at);
      }
    }
  }
  if (room) return acceptNext();
  resumeTimer.expires_at(wake);
  resumeTimer.async_wait([this](error_code ec) {
    if (ec) return;
    try {
      acceptWhenRoom();
    } catch (...) {
      backOffAccepting();
    }
  });
}

// After the stop the sweep goes on only while connections remain, so the
// loop that finishes them runs out of work once they are done.
void HttpServer::Impl::armSweep() {
  sweepTimer.expires_after(kSweepInterval);
  sweepTimer.async_wait([this](error_code ec) {
    if (!ec) sweep();
  });
}

void HttpServer::Impl::sweep() {
  const auto now = SteadyClock::now();
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    for (Connection *connection : connections)
      connection->closeIfLate(now);
    open = !connections.empty();
  }
  try {
    if (!stopping || open) armSweep();
  } catch (...) {
    // Without a timer deadlines go unchecked; the connections still end.
  }
}

void HttpServer::Impl::shutDown() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  backoffTimer.cancel();
  resumeTimer.cancel();
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    for (Connection *connection : connections)
      connection->closeIfIdle();
  }
  ioc.stop(); // serve() returns; finishInBackground() takes over
}

// Requests under way when serve() returns are finished on a thread of their
// own, which keeps the server alive until they are done.
void HttpServer::Impl::finishInBackground() {
  {
    std::lock_guard<std::mutex> lock(connectionsMu);
    if (connections.empty()) return;
  }
  try {
    std::thread([self = shared_from_this()] {
      self->ioc.restart();
      runLoop(self->ioc);
    }).detach();
  } catch (const std::system_error &) {
    // No thread to be had: those requests get no reply.
  }
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
}

void HttpServer::route(const std::string &path, RouteHandler handler, LoopHandler onLoop) {
  impl_->routes[path] = {std::move(handler), std::move(onLoop), {}};
}

void HttpServer::routeDeferred(const std::string &path, DeferredHandler handler) {
  impl_->routes[path] = {{}, {}, std::move(handler)};
}

void HttpServer::setAdvertisedHost(std::string host) {
  impl_->options.advertisedHost = std::move(host);
}

namespace {

// host may be an address or a name; the first address of a name is used.
std::optional<tcp::endpoint> endpointOf(const std::string &host, std::uint16_t port,
                                        error_code &ec) {
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, port);
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  const auto found = resolver.resolve(host, std::to_string(port), ec);
  if (ec || found.empty()) return std::nullopt;
  return found.begin()->endpoint();
}

} // namespace

Result<int> HttpServer::bind(const std::string &host, std::int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return fail("listening on {}: invalid port", address);
  error_code ec;
  const auto endpoint = endpointOf(host, static_cast<std::uint16_t>(port), ec);
  if (!endpoint) return fail("listening on {}: {}", address, ec ? ec.message() : "no address");
  tcp::acceptor &acceptor = impl_->acceptor;
  // SO_REUSEADDR only: with SO_REUSEPORT a second server could bind a port
  // that is in use.
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return fail("listening on {}: {}", address, ec.message());
  }
  impl_->host = host;
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->connectionCap = connectionCap(impl_->options.maxConnections);
  return impl_->port;
}

Result<void> HttpServer::serve() {
  Impl &impl = *impl_;
  if (!impl.acceptor.is_open() && !impl.stopIssued) return fail("serving: not bound");
  try {
    if (!impl.stopIssued) impl.acceptNext();
    impl.armSweep();
  } catch (const std::exception &e) {
    return fail("serving on {}:{}: {}", impl.host, impl.port, e.what());
  }
  runLoop(impl.ioc);
  impl.finishInBackground();
  return {};
}

Result<int> HttpServer::start(const std::string &host, std::int64_t port) {
  QUARN_TRY(bound, bind(host, port));
  try {
    impl_->serveThread = std::thread([this] { (void)serve(); });
  } catch (const std::system_error &e) {
    return fail("serving on {}:{}: {}", host, bound, e.what());
  }
  return bound;
}

void HttpServer::stop() {
  if (impl_->stopIssued.exchange(true)) return;
  // The acceptor and the connections belong to the event loop: the stop
  // is carried out there, also when serve() has not started yet.
  Impl *impl = impl_.get();
  try {
    asio::post(impl->ioc, [impl] { impl->shutDown(); });
  } catch (...) {
    impl->ioc.stop(); // no memory for the job: at least serve() returns
  }
}

bool HttpServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(impl_->busyMu);
  return impl_->idle.wait_until(lock, deadline, [&] { return impl_->busy == 0; });
}

} // namespace quarn::net
