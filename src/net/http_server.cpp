#include "net/http_server.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>

#include "net/httplib_glue.hpp"

namespace quarn::net {
namespace {

constexpr const char *kTextType = "text/plain; charset=utf-8";
// The library parses multipart bodies into parts and drops the raw bytes;
// the Content-Type of such a request is parked under this name until the
// handler sees it, so the body arrives as sent.
constexpr const char *kParkedContentType = "X-Quarn-Parked-Content-Type";

bool isPseudoHeader(const std::string &name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT" || name == kParkedContentType;
}

bool hasBodyMethod(const std::string &method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool isChunked(const httplib::Request &req) {
  return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

void replyForbidden(ServerReply &reply) { replyText(reply, 403, "forbidden"); }

} // namespace

void replyText(ServerReply &reply, int status, std::string_view message) {
  reply.status = status;
  reply.body.assign(message);
  reply.body += '\n';
  reply.contentType = kTextType;
}

void replyMethodNotAllowed(ServerReply &reply) { replyText(reply, 405, "method not allowed"); }

void replyJson(ServerReply &reply, std::string_view json) {
  reply.status = 200;
  reply.body.assign(json);
  reply.body += '\n';
  reply.contentType = "application/json";
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerOptions options;
  DeepBacklog<httplib::Server> server;
  std::map<std::string, RouteHandler, std::less<>> routes;
  std::thread serveThread;
  std::string host;
  int port = 0;

  // Set once the socket exists; read before stopping from another thread,
  // which also orders the two for the thread sanitizer (the library's own
  // atomics are not instrumented).
  std::atomic<bool> bound{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> stopIssued{false};

  std::mutex busyMu;
  std::condition_variable idle;
  int busyHandlers = 0;

  // Counts a request as in progress from the start of its body until its
  // reply is made, so a stop waits for a body that is still arriving.
  class Busy {
  public:
    explicit Busy(Impl &impl) : impl_(impl) {
      std::lock_guard<std::mutex> lock(impl_.busyMu);
      ++impl_.busyHandlers;
    }
    ~Busy() {
      std::lock_guard<std::mutex> lock(impl_.busyMu);
      if (--impl_.busyHandlers == 0) impl_.idle.notify_all();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

  private:
    Impl &impl_;
  };

  // The library's stop() may be called only once, and only while its accept
  // loop runs.
  void issueStop() {
    if (!stopIssued.exchange(true)) server.stop();
  }

  bool refused(const httplib::Request &req) const {
    return options.refuseBrowserRequests && req.has_header("Origin");
  }

  void dispatch(const httplib::Request &req, httplib::Response &res, std::string body,
                bool incomplete, bool truncated = false) {
    ServerReply reply;
    if (refused(req)) {
      replyForbidden(reply);
      applyReply(reply, res);
      return;
    }
    const auto it = routes.find(req.path);
    if (it == routes.end()) {
      replyText(reply, 404, "404 page not found");
      applyReply(reply, res);
      return;
    }
    ServerRequest request;
    request.method = req.method;
    request.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) {
      request.query = req.target.substr(q + 1);
    }
    for (const auto &[name, value] : req.headers) {
      if (name == kParkedContentType) {
        request.headers.emplace_back("Content-Type", value);
      } else if (!isPseudoHeader(name)) {
        request.headers.emplace_back(name, value);
      }
    }
    request.body = std::move(body);
    request.bodyIncomplete = incomplete;
    request.bodyTruncated = truncated;
    {
      Busy busy(*this);
      try {
        it->second(request, reply);
      } catch (...) {
        reply = ServerReply{};
        replyText(reply, 500, "internal server error");
      }
    }
    applyReply(reply, res);
  }

  void readAndDispatch(const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &read) {
    Busy busy(*this);
    std::string body;
    bool tooLarge = false;
    const bool truncate = options.oversizedBody == OversizedBody::truncate;
    const bool complete = read([&](const char *data, size_t n) {
      if (tooLarge) return true; // drain the rest so the connection stays in step
      if (body.size() + n > options.maxBodyBytes) {
        tooLarge = true;
        if (truncate) {
          body.append(data, options.maxBodyBytes - body.size());
        } else {
          std::string().swap(body);
        }
        return true;
      }
      body.append(data, n);
      return true;
    });
    if (truncate) {
      dispatch(req, res, std::move(body), !complete, tooLarge);
      return;
    }
    if (tooLarge || (!complete && res.status == 413)) {
      ServerReply reply;
      if (refused(req)) {
        replyForbidden(reply);
      } else {
        replyText(reply, 413, "request body too large");
      }
      applyReply(reply, res);
      return;
    }
    dispatch(req, res, std::move(body), !complete);
  }

  // Runs before the library reads a body.
  httplib::Server::HandlerResponse preRoute(const httplib::Request &req, httplib::Response &res) {
    const bool noLength = !req.has_header("Content-Length") && !isChunked(req);
    if ((hasBodyMethod(req.method) && noLength) || req.method == "CONNECT" ||
        req.method == "TRACE") {
      // Without a length the body is empty (the library would wait for the
      // connection to close); CONNECT and TRACE never reach route handlers.
      dispatch(req, res, {}, false);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) == 0) {
      // The request object belongs to the library's connection loop and is
      // not const there; only our own routes read it after this point.
      auto &headers = const_cast<httplib::Request &>(req).headers;
      const auto it = headers.find("Content-Type");
      std::string value = it->second;
      headers.erase(it);
      headers.emplace(kParkedContentType, std::move(value));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
};

namespace {

// One thread per connection; shutting the queue down does not wait for them.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
  explicit ThreadPerConnection(std::shared_ptr<HttpServer::Impl> owner)
      : owner_(std::move(owner)) {}

  void enqueue(std::function<void()> fn) override {
    try {
      std::thread([owner = owner_, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr; // drop the connection's state while the server is alive
        owner.reset();
      }).detach();
    } catch (const std::system_error &) {
      fn(); // no thread to be had: serve it here rather than drop it
    }
    stopIfRequested();
  }
  void on_idle() override { stopIfRequested(); }
  void shutdown() override {}

private:
  // A stop() that came before the accept loop ran is carried out here.
  void stopIfRequested() {
    if (owner_->stopRequested) owner_->issueStop();
  }
  std::shared_ptr<HttpServer::Impl> owner_;
};

} // namespace

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  auto &server = impl_->server;
  std::weak_ptr<Impl> weak = impl_;
  server.new_task_queue = [weak] { return new ThreadPerConnection(weak.lock()); };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // lets a second server bind a port that is in use.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(options.readTimeout);
  server.set_write_timeout(options.writeTimeout);
  server.set_keep_alive_timeout(options.keepAliveTimeout.count());
  server.set_keep_alive_max_count(100);
  server.set_idle_interval(0, 100'000);
  // In truncate mode an announced length above the limit is no reason to
  // refuse: the reader keeps the start and drops the rest.
  if (options.oversizedBody == OversizedBody::reject) {
    server.set_payload_max_length(options.maxBodyBytes);
  }

  Impl *impl = impl_.get(); // the server and its handlers live inside *impl
  server.set_pre_routing_handler([impl](const httplib::Request &req, httplib::Response &res) {
    return impl->preRoute(req, res);
  });
  auto plain = [impl](const httplib::Request &req, httplib::Response &res) {
    impl->dispatch(req, res, req.body, false);
  };
  auto streamed = [impl](const httplib::Request &req, httplib::Response &res,
                         const httplib::ContentReader &read) {
    impl->readAndDispatch(req, res, read);
  };
  const std::string any = ".*";
  server.Get(any, plain); // HEAD comes here too
  server.Options(any, plain);
  server.Post(any, streamed);
  server.Put(any, streamed);
  server.Patch(any, streamed);
  server.Delete(any, streamed);
  // Replies the library makes itself (bad requests, oversized bodies) get a
  // text body; our own replies are left as they are.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (impl->refused(req)) {
          ServerReply reply;
          replyForbidden(reply);
          applyReply(reply, res);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 413) {
          res.set_content("request body too large\n", kTextType);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (res.status == 404) {
          res.set_content("404 page not found\n", kTextType);
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  server.set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal server error\n", kTextType);
      });
}

HttpServer::~HttpServer() {
  stop();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
}

void HttpServer::route(const std::string &path, RouteHandler handler) {
  impl_->routes[path] = std::move(handler);
}

Result<int> HttpServer::bind(const std::string &host, std::int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return fail("listening on {}: invalid port", address);
  errno = 0;
  int bound = static_cast<int>(port);
  if (port == 0) {
    bound = impl_->server.bind_to_any_port(host);
  } else if (!impl_->server.bind_to_port(host, bound)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int err = errno;
    return fail("listening on {}: {}", address, err != 0 ? std::strerror(err) : "cannot bind");
  }
  impl_->server.deepenBacklog();
  impl_->host = host;
  impl_->port = bound;
  impl_->bound = true;
  return bound;
}

Result<void> HttpServer::serve() {
  const bool ok = impl_->server.listen_after_bind();
  if (!ok && !impl_->stopRequested) {
    return fail("serving on {}:{}: accepting connections failed", impl_->host, impl_->port);
  }
  return {};
}

Result<int> HttpServer::start(const std::string &host, std::int64_t port) {
  QUARN_TRY(bound, bind(host, port));
  impl_->serveThread = std::thread([this] { (void)serve(); });
  return bound;
}

void HttpServer::stop() {
  impl_->stopRequested = true;
  if (impl_->bound && impl_->server.is_running()) impl_->issueStop();
}

bool HttpServer::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(impl_->busyMu);
  return impl_->idle.wait_until(lock, deadline, [&] { return impl_->busyHandlers == 0; });
}

} // namespace quarn::net
