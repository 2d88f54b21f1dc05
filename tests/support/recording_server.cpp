/*
 * Runs a cpp-httplib server on a loopback port, plain or with TLS, that records each request it
 * handles and answers as the test has told it. Requests of the registered methods reach
 * State::serve(), which stores the request, waits if its path is held, then uses the path's
 * handler or the default reply. One mutex guards the record, the handlers and the holds, since the
 * server's threads and the test's share them. One condition variable wakes both waitForRequests()
 * and held requests. start() returns once the accept loop runs; stop() releases held requests
 * before it joins the thread.
 */
#include "support/recording_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "support/httplib_glue.hpp"

namespace quarn::testing {
namespace {

// cpp-httplib adds the peer's and its own address as pseudo-headers.
bool isPseudoHeader(const std::string &name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return net::findHeader(headers, name);
}

struct RecordingServer::State {
  std::unique_ptr<httplib::Server> server;
  // Set by the constructors, because deepenBacklog() belongs to the concrete server type and
  // cannot be called through the httplib::Server pointer above.
  std::function<void()> deepenBacklog;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::map<std::string, RequestHandler> handlers;
  CannedReply defaultReply;
  std::vector<std::string> heldPaths;
  std::uint64_t releaseGeneration = 0;
  bool ending = false;

  void serve(const httplib::Request &req, httplib::Response &res, std::string body) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // The query is cut from the raw target, so it stays as the client encoded it: "/a?b=%20" gives
    // "b=%20". Without a question mark it stays empty.
    if (const auto q = req.target.find('?'); q != std::string::npos) {
      rec.query = req.target.substr(q + 1);
    }
    for (const auto &[name, value] : req.headers) {
      if (!isPseudoHeader(name)) rec.headers.emplace_back(name, value);
    }
    rec.body = std::move(body);

    RequestHandler handler;
    CannedReply reply;
    {
      std::unique_lock<std::mutex> lock(mu);
      // The request is recorded and announced before any hold, so a test can wait for it to arrive
      // while its reply is still held back.
      requests.push_back(rec);
      changed.notify_all();
      const bool held = std::find(heldPaths.begin(), heldPaths.end(), rec.path) != heldPaths.end();
      if (held) {
        // Waiting for the count to change, not for the path to leave heldPaths, means that one
        // release is enough: a request that began waiting at 3 goes on at 4, even if the test
        // holds the path again at once.
        const auto generation = releaseGeneration;
        changed.wait(lock, [&] { return ending || releaseGeneration != generation; });
      }
      // The handler is looked up after the hold, so one set while the request waited is the one
      // that answers.
      if (const auto it = handlers.find(rec.path); it != handlers.end()) {
        handler = it->second;
      } else {
        reply = defaultReply;
      }
    }
    // The handler runs on a copy and without the lock, so it may be slow or call this server's own
    // methods without blocking other requests or deadlocking.
    if (handler) reply = handler(rec);
    applyReply(reply, res);
  }
};

RecordingServer::RecordingServer() : state_(std::make_shared<State>()) {
  auto server = std::make_unique<DeepBacklog<httplib::Server>>();
  server->set_tcp_nodelay(true); // no delayed-ACK wait on a kept connection
  // A connection the client keeps would hold the server's stop for the whole
  // keep-alive time (5 s): it is closed once a request is answered ("Connection:
  // close"), and a client opens another. The wait for a connection's request
  // is that keep-alive time: at 0 the server gave a request 10 ms to arrive
  // after the connect, and closed it unanswered on a loaded machine ("Empty
  // reply from server").
  server->set_keep_alive_max_count(1);
  server->set_keep_alive_timeout(1);
  // The bare pointer stays good after the move below: only ownership passes to state_, and the
  // server itself does not move.
  state_->deepenBacklog = [s = server.get()] { s->deepenBacklog(); };
  state_->server = std::move(server);
}

RecordingServer::RecordingServer(TlsFiles tls) : state_(std::make_shared<State>()), tls_(true) {
  // Certificate or key files that cannot be loaded do not throw here; start() finds the server not
  // valid and returns false.
  auto server =
      std::make_unique<DeepBacklog<httplib::SSLServer>>(tls.certFile.c_str(), tls.keyFile.c_str());
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(1);
  server->set_keep_alive_timeout(1);
  state_->deepenBacklog = [s = server.get()] { s->deepenBacklog(); };
  state_->server = std::move(server);
}

RecordingServer::~RecordingServer() { stop(); }

void RecordingServer::reply(const std::string &path, CannedReply canned) {
  handle(path, [canned](const RecordedRequest &) { return canned; });
}

void RecordingServer::handle(const std::string &path, RequestHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A later handler or canned reply for the same path replaces the earlier one.
  state_->handlers[path] = std::move(handler);
}

void RecordingServer::setDefaultReply(CannedReply canned) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->defaultReply = std::move(canned);
}

void RecordingServer::hold(const std::string &path) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->heldPaths.push_back(path);
}

void RecordingServer::releaseHeld() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // This lifts the hold on every path; the new generation then lets go the requests that are
  // already waiting.
  state_->heldPaths.clear();
  ++state_->releaseGeneration;
  state_->changed.notify_all();
}

bool RecordingServer::start() {
  auto &server = *state_->server;
  if (!server.is_valid()) return false;
  // Held requests must not keep others waiting.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The server's threads use this plain pointer, which holds because the destructor calls stop(),
  // and that joins the accept thread before state_ is released.
  State *state = state_.get();
  auto plain = [state](const httplib::Request &req, httplib::Response &res) {
    state->serve(req, res, req.body);
  };
  // With a content reader the library leaves req.body empty, so the body has to be read to its end
  // here before serve() records it.
  auto streamed = [state](const httplib::Request &req, httplib::Response &res,
                          const httplib::ContentReader &read) {
    std::string body;
    read([&](const char *data, size_t n) {
      body.append(data, n);
      return true;
    });
    state->serve(req, res, std::move(body));
  };
  const std::string any = ".*";
  server.Get(any, plain);
  server.Options(any, plain);
  server.Post(any, streamed);
  server.Put(any, streamed);
  server.Patch(any, streamed);
  server.Delete(any, streamed);

  // The order matters: the backlog can be changed only on a bound socket, and the accept loop
  // needs that same socket.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  state_->deepenBacklog();
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // stop() is ignored until the accept loop runs: wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void RecordingServer::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Held requests occupy the library's worker threads, and the join below would wait for them
    // without end if they were not woken first. The flag is not cleared again, so later holds have
    // no effect.
    state_->ending = true;
    state_->changed.notify_all();
  }
  // The thread is not joinable when start() never got that far or after an earlier stop(), which
  // makes a second call harmless.
  if (state_->thread.joinable()) {
    state_->server->stop();
    state_->thread.join();
  }
}

std::string RecordingServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::size_t RecordingServer::requestCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests.size();
}

bool RecordingServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Counts the requests since the last clearRequests() and returns at once when there are already
  // enough; false means that the time ran out.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void RecordingServer::clearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

// Binds to port 0 to have the system pick a port, then closes the socket on return so that the
// caller can bind it. Returns 0 when a step fails.
int findFreePort() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return port;
}

} // namespace quarn::testing
