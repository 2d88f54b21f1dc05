/*
 * Tests HttpServer over real loopback connections: routing, limits on heads and bodies, deadlines,
 * connection caps, keys and signatures, host checks, handler threads and the way a stop winds
 * down. Cases on ServerFixture run twice, with handlers on the event loop and on the pool; the
 * plain TEST cases build a server with options of their own. Ordinary requests go through
 * defaultHttpClient(), while raw connections send what such a client would not, such as
 * contradictory framings or heads that never end, and compare exact bytes. Handlers write into
 * state of the test, so that state has to outlive them.
 */
#include "net/http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/hmac.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "support/raw_http.hpp"
#include "support/slow_bodies.hpp"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;
using testing::rawExchange;
using testing::SlowBodies;

// The 10 s limit turns a server that never answers into a failed test instead of one that hangs.
HttpRequest makeRequest(std::string method, std::string url, std::string body = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.timeout = 10s;
  return request;
}

// A server on 127.0.0.1 with an echo route that names the method and body,
// its handlers on the event loop or on the pool.
class ServerFixture : public ::testing::TestWithParam<HandlerThreads> {
protected:
  // Called by the tests themselves, not from SetUp, because many bring their own options. Whatever
  // they set for handlers is replaced by the parameter of the run. If the start fails, the
  // assertion leaves this function only, and port_ stays 0.
  void startServer(ServerOptions options = {}) {
    options.handlers = GetParam();
    server_ = std::make_unique<HttpServer>(options);
    server_->route("/echo", [this](const ServerRequest &req, ServerReply &reply) {
      calls_++;
      // The body tells what the handler saw: POST with "b" and x=1 gives "POST b ?x=1". The blank
      // after the method is there even when the body is empty.
      reply.body = req.method + " " + req.body + (req.query.empty() ? "" : " ?" + req.query);
      reply.contentType = "text/plain";
    });
    server_->route("/only-get", [](const ServerRequest &req, ServerReply &reply) {
      if (req.method != "GET") return replyMethodNotAllowed(reply);
      replyJson(reply, R"({"a":1})");
    });
    // Three pieces, made as they are written.
    server_->route("/pieces", [](const ServerRequest &, ServerReply &reply) {
      reply.contentType = "text/plain";
      // The server calls this until it returns an empty string. The counter lives in the lambda
      // and is made anew for each request: the calls give 1000 times 'b', 2000 times 'c', 3000
      // times 'd', and the fourth ends the body.
      reply.produce = [n = 0]() mutable -> std::string {
        if (n == 3) return "";
        ++n;
        return std::string(static_cast<std::size_t>(1000 * n), static_cast<char>('a' + n));
      };
    });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Handlers count into calls_: none may still run once the fixture goes.
  void TearDown() override {
    if (!server_) return;
    // stop() does not wait for running handlers, so waitIdle has to follow it before calls_ and
    // the server are destroyed.
    server_->stop();
    server_->waitIdle(std::chrono::steady_clock::now() + 10s);
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::atomic<int> calls_{0};
};

TEST_P(ServerFixture, EveryMethodReachesTheRouteWhichChecksItItself) {
  startServer();
  for (const char *method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto reply = defaultHttpClient().send(makeRequest(method, url("/echo?x=1"), "b"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200) << method;
    // For GET and OPTIONS the handler is expected to see no body although "b" was passed in, which
    // leaves two blanks in a row: "GET  ?x=1".
    const std::string body =
        std::string(method) == "GET" || std::string(method) == "OPTIONS" ? "" : "b";
    EXPECT_EQ(reply->body, std::string(method) + " " + body + " ?x=1") << method;
  }
  // These two go out as raw bytes. Without a query the echo is just the method and its blank.
  for (const char *method : {"TRACE", "CONNECT"}) {
    auto raw = rawExchange(port_, std::string(method) + " /echo HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
    ASSERT_TRUE(raw) << method;
    EXPECT_EQ(raw->status, 200) << method;
    EXPECT_EQ(raw->body, std::string(method) + " ") << method;
  }
}

TEST_P(ServerFixture, WrongMethodIs405AndHeadIsNotGet) {
  startServer();
  struct Case {
    const char *method;
    int status;
  };
  // HEAD is refused along with the others: the server hands it to the route under its own name,
  // and this route takes nothing but GET.
  for (const Case &c :
       {Case{"GET", 200}, Case{"HEAD", 405}, Case{"POST", 405}, Case{"DELETE", 405}}) {
    auto reply = defaultHttpClient().send(makeRequest(c.method, url("/only-get")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.method;
    // A reply to HEAD carries no body, so there is no text to compare for it.
    if (c.status == 405 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(reply->body, "method not allowed\n");
      EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  auto get = defaultHttpClient().send(makeRequest("GET", url("/only-get")));
  EXPECT_EQ(get->body, "{\"a\":1}\n");
  EXPECT_EQ(get->header("Content-Type"), "application/json");
}

TEST_P(ServerFixture, AProducedBodyGoesOutInChunksOrWholeToWhoCannotTakeThem) {
  startServer();
  const std::string whole =
      std::string(1000, 'b') + std::string(2000, 'c') + std::string(3000, 'd');
  // Twice on one connection: the connection stays usable after the last chunk.
  for (int i = 0; i < 2; ++i) {
    auto get = defaultHttpClient().send(makeRequest("GET", url("/pieces")));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, whole);
    EXPECT_EQ(get->header("Transfer-Encoding"), "chunked");
  }
  auto raw = testing::rawExchange(
      port_, "GET /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(raw);
  // Chunk sizes are hexadecimal: 3e8 is 1000, 7d0 is 2000 and bb8 is 3000. Each piece the handler
  // makes therefore goes out as one chunk, and the chunk of size 0 ends the body.
  EXPECT_EQ(raw->body, "3e8\r\n" + whole.substr(0, 1000) + "\r\n7d0\r\n" +
                           whole.substr(1000, 2000) + "\r\nbb8\r\n" + whole.substr(3000) +
                           "\r\n0\r\n\r\n");
  // HTTP/1.0 knows no chunks, so the pieces are put together first and sent with their total, 1000
  // + 2000 + 3000 = 6000.
  auto old = testing::rawExchange(port_, "GET /pieces HTTP/1.0\r\n\r\n", 10s);
  ASSERT_TRUE(old);
  EXPECT_NE(old->head.find("Content-Length: 6000"), std::string::npos) << old->head;
  EXPECT_EQ(old->body, whole);
  auto head = testing::rawExchange(
      port_, "HEAD /pieces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(head);
  // HEAD announces the same length as the whole body, but none of it follows.
  EXPECT_NE(head->head.find("Content-Length: 6000"), std::string::npos) << head->head;
  EXPECT_EQ(head->body, "");
}

TEST_P(ServerFixture, OnlyExactPathsMatch) {
  startServer();
  // Near misses around the two routes: a slash too many, a letter short, a letter over and a path
  // below a route. None may fall through to a handler.
  for (const char *path : {"/", "/echo/", "/ech", "/echoo", "/other", "/only-get/x"}) {
    auto reply = defaultHttpClient().send(makeRequest("GET", url(path)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << path;
    EXPECT_EQ(reply->body, "404 page not found\n") << path;
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=utf-8") << path;
  }
  auto post = defaultHttpClient().send(jsonPost(url("/nowhere"), "{}"));
  EXPECT_EQ(post->status, 404);
  EXPECT_EQ(calls_, 0);
}

TEST_P(ServerFixture, BodiesOverTheLimitAre413AndNeverReachTheHandler) {
  ServerOptions options;
  options.maxBodyBytes = 1000;
  startServer(options);
  // The limit is inclusive: 1000 bytes pass and the 1001 sent next do not.
  auto fits = defaultHttpClient().send(jsonPost(url("/echo"), std::string(1000, 'a')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  auto over = defaultHttpClient().send(jsonPost(url("/echo"), std::string(1001, 'a')));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
  // Chunked bodies carry no length up front; they are cut off as they come.
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 258 is hexadecimal for 600. After the second chunk 1200 bytes have come, more than the 1000
  // allowed, so the refusal does not depend on the third.
  for (int i = 0; i < 3; ++i)
    chunked += "258\r\n" + std::string(600, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  auto raw = rawExchange(port_, chunked, 10s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 413);
  EXPECT_EQ(raw->body, "request body too large\n");
  // The one call is the body that fitted; neither refused request got as far as the handler.
  EXPECT_EQ(calls_, 1);
}

TEST_P(ServerFixture, TruncatingServersHandTheHandlerTheStartOfLongBodies) {
  ServerOptions options;
  options.maxBodyBytes = 1000;
  options.oversizedBody = OversizedBody::truncate;
  startServer(options);
  // With a length and chunked: the rest of a long body is read and dropped.
  std::string body = std::string(1000, 'a') + std::string(5000, 'z');
  auto over = defaultHttpClient().send(jsonPost(url("/echo"), body));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200);
  // The body was 1000 times 'a' and then 'z', so a single byte too many would show as a 'z' at the
  // end.
  EXPECT_EQ(over->body, "POST " + std::string(1000, 'a'));
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three chunks of 600 bytes, of which the handler gets 1000: the first chunk and 400 bytes of
  // the second. The cut falls inside a chunk on purpose of the sizes alone.
  for (int i = 0; i < 3; ++i)
    chunked += "258\r\n" + std::string(600, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  auto raw = rawExchange(port_, chunked, 10s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, "POST " + std::string(1000, 'b'));
  // The next request on the connection that carried the long body is served
  // as its own request.
  auto again = defaultHttpClient().send(jsonPost(url("/echo"), "x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "POST x");
}

TEST_P(ServerFixture, PostWithoutContentLengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  ServerOptions options;
  options.readTimeout = 120s; // far beyond the client's patience below
  startServer(options);
  // The head has neither a length nor a transfer encoding, which in HTTP means an empty body. A
  // server that waited for one would do so for up to 120 s, long after this client has stopped at
  // 20 s.
  auto raw = rawExchange(port_, "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", 20s);
  ASSERT_TRUE(raw) << "no reply before the client gave up";
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body, "POST ");
}

TEST_P(ServerFixture, MultipartBodiesArriveRawWithTheirContentType) {
  startServer();
  const std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n";
  HttpRequest request = makeRequest("POST", url("/echo"), body);
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=XX");
  auto reply = defaultHttpClient().send(request);
  ASSERT_TRUE(reply);
  // The boundary lines come back byte for byte: the server passes the form on as it came and does
  // not take it apart.
  EXPECT_EQ(reply->body, "POST " + body);
}

// Sends the bytes on a connection of its own and expects a reply with the
// status and body, then the end of the connection.
void expectReplyThenClose(int port, const std::string &bytes, const std::string &status,
                          const std::string &body) {
  testing::RawConnection connection(port);
  ASSERT_TRUE(connection.send(bytes));
  // No value means the server still held the connection open after 10 s; otherwise this is what it
  // sent before closing.
  auto reply = connection.readUntilClosed(10s);
  ASSERT_TRUE(reply) << "the connection stayed open";
  EXPECT_EQ(reply->rfind("HTTP/1.1 " + status + " ", 0), 0u) << *reply;
  // The body must come right after the blank line that ends the head and be the last thing sent,
  // so a second reply on the connection would fail here as well.
  EXPECT_TRUE(reply->ends_with("\r\n\r\n" + body)) << *reply;
}

// Names the two runs in the test's full name. GoogleTest wants letters and digits there, so the
// value cannot simply be printed.
std::string handlerThreadsName(const ::testing::TestParamInfo<HandlerThreads> &param) {
  return param.param == HandlerThreads::pool ? "pool" : "eventLoop";
}

// Also covers the TEST_P cases further down: GoogleTest combines cases and parameters when the
// program starts, not in the order of the source.
INSTANTIATE_TEST_SUITE_P(HandlerThreads, ServerFixture,
                         ::testing::Values(HandlerThreads::eventLoop, HandlerThreads::pool),
                         handlerThreadsName);

TEST(HttpServer, IdleConnectionsDoNotStarveNewRequests) {
  ServerOptions options;
  options.keepAliveTimeout = 120s; // idle connections stay open all test long
  HttpServer server(options);
  server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::vector<std::unique_ptr<testing::IdleConnection>> idle;
  // These connections send no request. A server that gave each one a thread of its own from a
  // small pool would have none left for the request below.
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<testing::IdleConnection>(*port));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = defaultHttpClient().send(
      makeRequest("GET", "http://127.0.0.1:" + std::to_string(*port) + "/healthz"));
  // The time is recorded with the test's results but not checked, so a slow machine does not fail
  // the test.
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "ok");
  ::testing::Test::RecordProperty(
      "healthz_ms_with_100_idle",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(HttpServer, StopEndsServingAtOnceWhileHandlersFinishInTheirGrace) {
  HttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Signals that it has been entered and then blocks until the test sets release, which lets the
  // test stop the server at a moment when a handler is certain to be running.
  server.route("/slow", [&](const ServerRequest &, ServerReply &reply) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    reply.body = "done";
  });
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // bind() and serve() are called apart, so that the end of serve() can be watched through this
  // future while the handler is still held.
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  auto slow = std::async(std::launch::async, [&] {
    return defaultHttpClient().send(
        makeRequest("POST", "http://127.0.0.1:" + std::to_string(*port) + "/slow"));
  });
  {
    // Without this wait the stop could come before the request had arrived, and the test would
    // prove nothing about running handlers.
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  server.stop();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "serve() waited for the handler";
  EXPECT_TRUE(serving.get());
  // serve() has returned, yet the held handler still counts: waitIdle gives up after its 50 ms and
  // says so by returning false.
  EXPECT_FALSE(server.waitIdle(std::chrono::steady_clock::now() + 50ms));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(server.waitIdle(std::chrono::steady_clock::now() + 10s));
  // The reply reaches the client although the server stopped before the handler had finished it.
  auto reply = slow.get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, "done");
  // Nothing accepts on the port any more.
  auto after = defaultHttpClient().send(
      makeRequest("GET", "http://127.0.0.1:" + std::to_string(*port) + "/slow"));
  EXPECT_FALSE(after);
}

TEST(HttpServer, ABodyStillArrivingAtTheStopCountsAsInProgress) {
  HttpServer server;
  std::atomic<int> handled{0};
  server.route("/in", [&](const ServerRequest &req, ServerReply &reply) {
    reply.body = req.body;
    handled++;
  });
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // Announces ten bytes and sends the first five, "first"; the other five, "-rest", follow after
  // the stop.
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nfirst";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // The server is reading the body once it counts the request as busy.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // With a deadline of now, waitIdle just reports the present state. The loop runs for as long as
  // the server is idle and ends when the request counts as under way, or at the deadline.
  while (server.waitIdle(std::chrono::steady_clock::now()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  server.stop();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(server.waitIdle(std::chrono::steady_clock::now() + 50ms))
      << "a request whose body is arriving is in progress";
  // The server has stopped by now, but it must still read the rest of this body, run the handler
  // and reply.
  ASSERT_EQ(::send(fd, "-rest", 5, 0), 5);
  EXPECT_TRUE(server.waitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(handled.load(), 1);
  std::string reply;
  char chunk[4096];
  // A reply can arrive in several parts, so they are gathered until the echoed body is complete or
  // the connection ends.
  while (reply.find("first-rest") == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(reply.find("first-rest"), std::string::npos) << reply;
}

TEST(HttpServer, StopBeforeServeStillEndsServe) {
  HttpServer server;
  ASSERT_TRUE(server.bind("127.0.0.1", 0));
  server.stop();
  // The stop has to be remembered: a serve() that looked just for stops made while it runs would
  // never return. Running it in a thread of its own lets the wait below report that.
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(serving.get());
}

TEST(HttpServer, APortInUseCannotBeBoundTwice) {
  HttpServer first, second;
  auto port = first.bind("0.0.0.0", 0);
  ASSERT_TRUE(port);
  auto again = second.bind("0.0.0.0", *port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "listening on 0.0.0.0:" + std::to_string(*port) + ": Address already in use");
  // Ports end at 65535. Cut down to 16 bits without a check, 70000 would turn into 4464 and the
  // server would listen on a port nobody asked for.
  auto tooHigh = second.bind("0.0.0.0", 70000);
  ASSERT_FALSE(tooHigh);
  EXPECT_EQ(tooHigh.error().message(), "listening on 0.0.0.0:70000: invalid port");
}

// The 500 is not silent: the service's log gets a line (a handler that ran
// out of memory left no trace before).
TEST(HttpServer, AHandlerThatThrowsGets500AndALogLine) {
  for (const HandlerThreads threads : {HandlerThreads::eventLoop, HandlerThreads::pool}) {
    std::mutex mu;
    std::vector<std::string> lines;
    ServerOptions options;
    options.handlers = threads;
    // May be called from a handler thread while the test runs, so the lines are kept under a lock,
    // also when they are compared at the end.
    options.logLine = [&](std::string_view line) {
      const std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    HttpServer server(options);
    server.route("/boom", [](const ServerRequest &, ServerReply &) {
      // The message contains a line break on purpose. In the log it has to appear as the two
      // characters "\n", so that one failure stays one line.
      throw std::runtime_error("out of\nmemory");
    });
    // Throws something that is no std::exception and so has no message; the log line then says
    // "unknown exception".
    server.route("/odd", [](const ServerRequest &, ServerReply &) { throw 42; });
    auto port = server.start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    // The query carries a key. The expected log line has the path alone, so the key does not end
    // up in the log.
    auto reply = defaultHttpClient().send(makeRequest("GET", base + "/boom?key=k"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "internal server error\n");
    auto odd = defaultHttpClient().send(makeRequest("POST", base + "/odd"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->status, 500);
    const std::lock_guard lock(mu);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"http: GET /boom: handler failed: out of\\nmemory",
                                        "http: POST /odd: handler failed: unknown exception"}));
  }
}

// A request head with `fields` fields of `valueBytes` bytes besides Host.
std::string headWithFields(int fields, std::size_t valueBytes) {
  // Host comes on top of the count asked for: 19 fields make a head of 20, which is just within
  // the cap of the test below.
  std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < fields; ++i)
    head += "X-F" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
  return head + "\r\n";
}

TEST_P(ServerFixture, HeadsOverTheFieldOrByteCapAre431AndTheConnectionCloses) {
  ServerOptions options;
  options.maxHeaderFields = 20;
  options.maxHeadBytes = 4096;
  startServer(options);
  auto fits = rawExchange(port_, headWithFields(19, 100), 10s);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  // Each head breaks one cap and keeps the other. The first has 21 fields but is short; the second
  // has four fields, but 3 times 2000 bytes of values is more than 4096.
  for (const std::string &head : {headWithFields(20, 10), headWithFields(3, 2000)}) {
    expectReplyThenClose(port_, head, "431", "request header fields too large\n");
  }
  EXPECT_EQ(calls_, 1);
}

// The server answers 413 as soon as it knows and closes: the client sees
// the reply and the end of the connection with most of its body unsent.
TEST_P(ServerFixture, After413TheServerClosesInsteadOfReadingTheRest) {
  ServerOptions options;
  options.maxBodyBytes = 1000;
  startServer(options);
  // One request gives its excess away by its length, the other by the size of its first chunk, 800
  // in hexadecimal or 2048 bytes. Neither body is ever finished, so a server that read on to the
  // end would not close.
  for (const std::string &start :
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
            std::string(4000, 'a'),
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
            std::string(2048, 'b') + "\r\n"}) {
    expectReplyThenClose(port_, start, "413", "request body too large\n");
  }
  EXPECT_EQ(calls_, 0);
}

// At the cap a new connection takes the place of the connection idle
// longest; when every connection has a request under way the new one waits
// and is served once a place frees.
TEST(HttpServer, AtTheCapANewConnectionTakesTheOldestWaitingOnesPlace) {
  ServerOptions options;
  options.maxConnections = 2;
  // Far longer than the test takes, so a connection that closes here was made to give way and did
  // not just time out.
  options.keepAliveTimeout = 120s;
  HttpServer server(options);
  server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Each waits between requests once its reply has come, the first one's
  // keep-alive deadline set before the second connection was even opened.
  testing::RawConnection first(*port);
  // The exchange ends before the second connection is opened, which makes this one the longest
  // idle beyond doubt.
  auto firstReply = first.exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  ASSERT_TRUE(firstReply && firstReply->status == 200);
  testing::RawConnection second(*port);
  auto secondReply = second.exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  ASSERT_TRUE(secondReply && secondReply->status == 200);
  // The third connection with a cap of two: one of the two idle ones has to go for it to be
  // served.
  testing::RawConnection fresh(*port);
  ASSERT_TRUE(fresh.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto served = fresh.readUntilClosed(10s);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ends_with("\r\n\r\nok")) << *served;
  auto evicted = first.readUntilClosed(10s);
  ASSERT_TRUE(evicted) << "the oldest idle connection stayed open";
  // The connection is closed without a byte; an idle client gets no error reply that it could take
  // for the answer to its next request.
  EXPECT_EQ(*evicted, "");
  auto kept = second.exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  ASSERT_TRUE(kept) << "the younger idle connection was closed too";
  EXPECT_EQ(kept->status, 200);
}

TEST(HttpServer, AtTheCapWithEveryRequestUnderWayANewConnectionWaitsItsTurn) {
  std::mutex mu;
  std::condition_variable changed;
  int entered = 0;
  bool release = false;
  ServerOptions options;
  options.maxConnections = 2;
  options.handlers = HandlerThreads::pool;
  HttpServer server(options);
  // However the test ends, the handlers are let go and finish before the
  // state they use goes.
  struct Releaser {
    std::mutex &mu;
    std::condition_variable &changed;
    bool &release;
    HttpServer &server;
    ~Releaser() {
      {
        // The flag is set under the lock. Otherwise a handler that had just seen it false could
        // miss the notification and go on waiting.
        std::lock_guard<std::mutex> lock(mu);
        release = true;
      }
      changed.notify_all();
      // The order matters: a handler still waiting for release would keep waitIdle busy until its
      // deadline.
      server.stop();
      server.waitIdle(std::chrono::steady_clock::now() + 10s);
    }
  } releaser{mu, changed, release, server};
  server.route("/slow", [&](const ServerRequest &, ServerReply &reply) {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    reply.body = "done";
  });
  server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  testing::RawConnection first(*port);
  testing::RawConnection second(*port);
  ASSERT_TRUE(first.send(slow));
  ASSERT_TRUE(second.send(slow));
  {
    std::unique_lock<std::mutex> lock(mu);
    // Both places are known to be taken by running requests before the third connection is opened.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered == 2; }));
  }
  // The new connection waits in the backlog, not closed, until a place
  // frees.
  testing::RawConnection extra(*port);
  // Connecting and sending succeed before the server accepts, because the kernel completes
  // connections to a listening socket and keeps what they send.
  ASSERT_TRUE(extra.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  changed.notify_all();
  // The slow requests ask for the connection to be closed, so each reply gives its place back.
  auto done = first.readUntilClosed(10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ends_with("\r\n\r\ndone")) << *done;
  auto extraEnd = extra.readUntilClosed(10s);
  ASSERT_TRUE(extraEnd) << "the waiting connection was never served";
  EXPECT_TRUE(extraEnd->starts_with("HTTP/1.1 200 ")) << *extraEnd;
  EXPECT_TRUE(extraEnd->ends_with("\r\n\r\nok")) << *extraEnd;
}

// A client that sends its head a few bytes at a time, never finishing it,
// is closed at the head deadline though each read brings something.
TEST(HttpServer, AClientDribblingItsHeadIsClosedAtTheDeadlineWhileOthersAreServed) {
  ServerOptions options;
  // The other two limits are set to 120 s, so a connection that closes in time can have run into
  // this one alone.
  options.headTimeout = 500ms;
  options.readTimeout = 120s;
  options.keepAliveTimeout = 120s;
  HttpServer server(options);
  server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  testing::RawConnection slow(*port);
  ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\n"));
  std::optional<std::string> end;
  for (int i = 0; i < 100 && !end; ++i) { // 100 times 100 ms: far beyond the deadline
    // The result is not checked, since the server may already have closed the connection; the read
    // below finds that out.
    slow.send("X-Slow: y\r\n");
    // Also sets the pace: while the connection stays open, this waits 100 ms before the next field
    // is sent. No blank line is ever sent, so the head never ends.
    end = slow.readUntilClosed(100ms);
    // In the second round, well before the deadline, another client is served while this one is
    // still connected.
    if (i != 1) continue;
    auto healthz = defaultHttpClient().send(
        makeRequest("GET", "http://127.0.0.1:" + std::to_string(*port) + "/healthz"));
    ASSERT_TRUE(healthz) << healthz.error().message();
    EXPECT_EQ(healthz->body, "ok");
  }
  ASSERT_TRUE(end) << "the dribbling client is still connected";
  EXPECT_EQ(*end, "");
}

// A handler that holds its thread until released: entered() waits until a
// request is in it (false after 10 s without one).
class HeldHandler {
public:
  // Lets a waiting handler go when a test ends early; nothing else would wake it.
  ~HeldHandler() { release(); }

  // The handler keeps a pointer to this object, which therefore has to live for as long as a
  // server may call it.
  RouteHandler handler() {
    return [this](const ServerRequest &, ServerReply &reply) {
      std::unique_lock<std::mutex> lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      reply.body = "done";
    };
  }
  bool entered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Never set back: after the first release, later requests to the handler pass straight
    // through.
    released_ = true;
    cv_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(HttpServer, AHandlerWaitingOnThePoolHoldsUpNoOtherRequest) {
  ServerOptions options;
  options.handlers = HandlerThreads::pool;
  HeldHandler held;
  HttpServer server(options);
  server.route("/slow", held.handler());
  server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto slow = std::async(std::launch::async, [&] {
    return defaultHttpClient().send(makeRequest("POST", base + "/slow"));
  });
  // From here on the slow request is known to occupy its thread, so the next one really runs
  // beside it.
  ASSERT_TRUE(held.entered());
  auto healthz = defaultHttpClient().send(makeRequest("GET", base + "/healthz"));
  // Released before the assertions: if one fails, the destructor of the slow future would
  // otherwise wait for a request that is still held.
  held.release();
  ASSERT_TRUE(healthz) << healthz.error().message();
  EXPECT_EQ(healthz->body, "ok");
  auto done = slow.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->body, "done");
}

// A body made a piece at a time goes out whole to an HTTP/1.0 client: its
// pieces are gathered on the pool, so a long one holds up no other request.
TEST(HttpServer, AWholeBodyForHttp10IsGatheredOffTheLoop) {
  ServerOptions options;
  options.handlers = HandlerThreads::pool;
  HeldHandler held;
  const RouteHandler wait = held.handler();
  HttpServer server(options);
  server.route("/listing", [&wait](const ServerRequest &req, ServerReply &reply) {
    reply.produce = [&wait, &req, n = 0]() mutable -> std::string {
      if (n == 2) return "";
      // Traced: the first call finds n at 0 and returns "piece1;" at once. The second finds 1,
      // waits for the release and returns "piece2;". The third finds 2 and ends the body.
      if (n++ == 1) {
        ServerReply ignored;
        wait(req, ignored); // the second piece takes its time
      }
      return "piece" + std::to_string(n) + ";";
    };
  });
  // This route has two handlers, one for the pool and one that runs on the event loop. The body
  // shows which of them answered.
  server.route(
      "/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "pool"; },
      [](const ServerRequest &, ServerReply &reply) {
        reply.body = "loop";
        return true;
      });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto listing = std::async(
      std::launch::async, [&] { return rawExchange(*port, "GET /listing HTTP/1.0\r\n\r\n", 20s); });
  // The second piece is now being waited for, so the body is in the middle of being gathered when
  // /healthz is asked.
  ASSERT_TRUE(held.entered());
  auto healthz =
      rawExchange(*port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  held.release();
  ASSERT_TRUE(healthz) << "the event loop was held up";
  EXPECT_EQ(healthz->body, "loop");
  auto whole = listing.get();
  ASSERT_TRUE(whole);
  // Two pieces of seven characters make 14. The length could be announced only after both had been
  // made.
  EXPECT_NE(whole->head.find("Content-Length: 14"), std::string::npos) << whole->head;
  EXPECT_EQ(whole->body, "piece1;piece2;");
  server.stop();
  server.waitIdle(std::chrono::steady_clock::now() + 10s);
}

// The one handler thread waits; a request the route's loop handler takes is
// still answered, on the event loop, and those it declines take their turn
// on the pool.
TEST(HttpServer, RequestsARouteMarksAsNeverWaitingRunOnTheLoop) {
  ServerOptions options;
  options.handlers = HandlerThreads::pool;
  // With a single thread, one held request is enough to keep the whole pool busy.
  options.maxHandlerThreads = 1;
  HeldHandler held;
  HttpServer server(options);
  server.route("/slow", held.handler());
  server.route(
      "/event",
      [](const ServerRequest &req, ServerReply &reply) { reply.body = "pool " + req.body; },
      [](const ServerRequest &req, ServerReply &reply) {
        // Returning false declines the request, which then goes to the pool handler with a fresh
        // reply: "dropped" must not show up in the answer.
        if (req.body == "waits") {
          reply.body = "dropped"; // a loop handler that declines leaves no trace
          return false;
        }
        reply.body = "loop " + req.body;
        return true;
      });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const auto post = [&](const std::string &path, const std::string &body) {
    return std::async(std::launch::async, [&, path, body] {
      return defaultHttpClient().send(makeRequest("POST", base + path, body));
    });
  };
  auto slow = post("/slow", "");
  ASSERT_TRUE(held.entered());
  // Both are sent while the pool's thread is held. "quick" can be answered on the loop; "waits"
  // has to queue for the thread.
  auto quick = post("/event", "quick");
  auto waits = post("/event", "waits");
  // Both states are taken down before the release, as "waits" may be answered at any time after
  // it.
  const bool quickAnswered = quick.wait_for(10s) == std::future_status::ready;
  const bool waitsAnswered = waits.wait_for(0s) == std::future_status::ready;
  held.release();
  ASSERT_TRUE(quickAnswered);
  EXPECT_FALSE(waitsAnswered); // behind the busy thread until now
  // Pointers, because a future cannot be copied into the table.
  const std::pair<std::future<Result<HttpResponse>> *, const char *> expected[] = {
      {&quick, "loop quick"}, {&waits, "pool waits"}, {&slow, "done"}};
  for (const auto &[reply, body] : expected) {
    auto got = reply->get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, body);
  }
}

// A deferred route answers later, from any thread: the requests waiting
// for their replies hold no thread (the pool's one thread is busy, yet the
// route takes them all), count as under way, and are still answered after
// a stop. Copies share the one reply; one never sent is a 500.
TEST(HttpServer, DeferredRepliesHoldNoThreadAndAreSentFromAnyThread) {
  ServerOptions options;
  options.handlers = HandlerThreads::pool;
  options.maxHandlerThreads = 1;
  HeldHandler held;
  HttpServer server(options);
  server.route("/slow", held.handler());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, DeferredReply>> waiting;
  // Puts the request's body and its reply aside and returns without answering. For "dropped" it
  // keeps nothing, so the last copy of the reply goes unsent and the server answers 500 in its
  // place.
  server.routeDeferred("/later", [&](ServerRequest &&req, DeferredReply reply) {
    if (req.body == "dropped") return;
    std::lock_guard<std::mutex> lock(mu);
    waiting.emplace_back(std::move(req.body), reply);
    cv.notify_all();
  });
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const auto post = [&](const std::string &path, const std::string &body) {
    return std::async(std::launch::async, [&, path, body] {
      return defaultHttpClient().send(makeRequest("POST", base + path, body));
    });
  };
  auto slow = post("/slow", "");
  // The only pool thread is taken from here on. The three requests that follow still reach their
  // handler, so deferred routes do not depend on the pool.
  ASSERT_TRUE(held.entered());
  std::vector<std::future<Result<HttpResponse>>> later;
  for (const char *body : {"a", "b", "c"})
    later.push_back(post("/later", body));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting.size() == 3; }));
  }
  auto dropped = defaultHttpClient().send(makeRequest("POST", base + "/later", "dropped"));
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(dropped->status, 500);
  EXPECT_EQ(dropped->body, "internal server error\n");
  // The held request and the three unanswered ones are under way although no handler of theirs is
  // running any more.
  EXPECT_FALSE(server.waitIdle(std::chrono::steady_clock::now() + 50ms));

  // Stopped before a single kept reply has been sent, so the answers below have to travel after
  // serve() has returned.
  server.stop();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  held.release();
  std::thread answering([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (auto &[body, reply] : waiting) {
      ServerReply made;
      made.body = "later " + body;
      // The reply goes out through a copy, and the original then tries to send "again". As both
      // stand for the same reply, the second one has no effect.
      DeferredReply copy = reply;
      copy.send(made);
      made.body = "again";
      reply.send(made); // the first one went out
    }
  });
  answering.join();
  for (std::size_t i = 0; i < later.size(); ++i) {
    auto got = later[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    // The requests may have arrived in a different order. Each reply was kept with its own body,
    // so the first future still gets "later a".
    EXPECT_EQ(got->body, std::string("later ") + "abc"[i]);
  }
  EXPECT_TRUE(server.waitIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(slow.get());
}

} // namespace
} // namespace quarn::net

namespace quarn::net {
namespace {

// Framings that two parties could read two ways. Each is refused from its
// head, the connection closes, and the body never runs as a request of its
// own: the smuggled POST /echo reaches no handler.
TEST_P(ServerFixture, TransferEncodingsOtherThanChunkedAreRefusedAndTheConnectionCloses) {
  startServer();
  const std::string smuggled = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz";
  // A valid chunked body with a complete request behind it. A server that read the body
  // differently from its head would take what follows for the next request on the connection.
  const std::string body = "5\r\nhello\r\n0\r\n\r\n" + smuggled;
  const struct {
    const char *name;
    std::string head;
    // 501 stands for a transfer coding the server does not support, 400 for a head that
    // contradicts itself, such as one with both a length and a chunked body.
    int status;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 501},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 501},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 501},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"with a length", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"length after it", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body));
    auto raw = connection.readUntilClosed(10s);
    ASSERT_TRUE(raw) << "the connection stayed open";
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << *raw;
    // The search starts at 1 to step over the first status line; another one further on would mean
    // the second request had been answered too.
    EXPECT_EQ(raw->find("HTTP/1.1", 1), std::string::npos) << "a second reply: " << *raw;
  }
  // HTTP/1.0 has no chunked framing at all.
  auto old =
      rawExchange(port_, "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 10s);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 400);
  EXPECT_EQ(calls_, 0);
  // Exactly chunked (in any case) is read as ever.
  auto good = rawExchange(port_,
                          "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                          10s);
  ASSERT_TRUE(good);
  // The coding was written "Chunked" here: names of transfer codings are matched without regard to
  // case.
  EXPECT_EQ(good->body, "POST hello");
}

// A body that trickles in, each byte well within the read time-out, is
// dropped at the whole-body deadline: the handler never sees it.
TEST_P(ServerFixture, ABodyStillArrivingAtItsDeadlineIsDroppedAndTheConnectionClosed) {
  ServerOptions options;
  // Short next to the read time-out of 120 s, which starts over with each byte and so would not
  // end this request.
  options.bodyTimeout = 500ms;
  options.readTimeout = 120s;
  startServer(options);
  testing::RawConnection slow(port_);
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  std::optional<std::string> end;
  // At one byte in 100 ms about five of the 1000 announced bytes arrive before the deadline.
  for (int i = 0; i < 100 && !end; ++i) { // 100 times 100 ms: far beyond the deadline
    slow.send("a");
    end = slow.readUntilClosed(100ms);
  }
  ASSERT_TRUE(end) << "the slow body is still being read";
  // Closed without a reply, since the request was never complete.
  EXPECT_EQ(*end, "");
  EXPECT_EQ(calls_, 0);
}

// At the cap, a connection whose body has been arriving past the grace
// makes room.
TEST(HttpServer, AtTheCapASlowBodyPastTheGraceGivesWay) {
  ServerOptions options;
  options.maxConnections = 1;
  options.giveWayAfter = 200ms;
  options.readTimeout = 120s;
  HttpServer server(options);
  std::atomic<int> calls{0};
  server.route("/echo", [&](const ServerRequest &, ServerReply &reply) {
    ++calls;
    reply.body = "ok";
  });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  testing::RawConnection slow(*port);
  // Takes the single place with a body of which one byte of 1000 ever comes.
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\na"));
  // Waits until the slow body has had its 200 ms, then takes over the place. The long read
  // time-out means nothing else would free it within the 10 s.
  auto fresh =
      rawExchange(*port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(fresh && fresh->status == 200) << "the slow body kept its place";
  EXPECT_EQ(calls, 1); // the fresh request only
  auto slowEnd = slow.readUntilClosed(10s);
  ASSERT_TRUE(slowEnd) << "the slow body is still being read";
  EXPECT_EQ(*slowEnd, "");
}

// With a key, every route but the open ones wants it, in the query or as a
// Bearer field; a wrong or missing key reaches no handler.
TEST_P(ServerFixture, WithAKeyOnlyRequestsCarryingItReachTheRoutes) {
  ServerOptions options;
  // The '+' and '/' are there for the query, where they have to be written %2B and %2F and decoded
  // before the comparison. The Bearer field carries them as they are.
  options.key = "s3cr+t/k";
  options.openPaths = {"/only-get"};
  startServer(options);
  const struct {
    const char *name;
    std::string target;
    std::string fields;
    int status;
  } cases[] = {
      {"no key", "/echo", "", 401},
      {"query key", "/echo?key=s3cr%2Bt%2Fk", "", 200},
      {"query key among others", "/echo?a=1&key=s3cr%2Bt%2Fk&b=2", "", 200},
      {"wrong query key", "/echo?key=s3cr", "", 401},
      {"key as the path", "/echo/s3cr+t/k", "", 404},
      {"bearer", "/echo", "Authorization: Bearer s3cr+t/k\r\n", 200},
      {"bearer in other case", "/echo", "Authorization: bearer s3cr+t/k\r\n", 200},
      {"wrong bearer", "/echo", "Authorization: Bearer s3cr+t/kk\r\n", 401},
      {"basic", "/echo", "Authorization: Basic czNjcit0L2s=\r\n", 401},
      {"open path", "/only-get", "", 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rawExchange(port_,
                             "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 c.fields + "Content-Length: 2\r\n\r\nhi",
                             10s);
    ASSERT_TRUE(reply);
    if (std::string(c.name) == "open path") {
      EXPECT_EQ(reply->status, 405); // it reached the route, which wants GET
      continue;
    }
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 401) {
      EXPECT_EQ(reply->body, "unauthorized\n");
    }
  }
  // The two requests with the right key in the query and the two with the right Bearer field. The
  // open path belongs to another route, which does not count.
  EXPECT_EQ(calls_, 4);
}

TEST(HostAccepted, AddressesLocalhostAndTheAdvertisedHostOnly) {
  const struct {
    const char *host;
    const char *advertised;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"127.0.0.1:19999", "", true},
      {"192.168.1.20:18081", "", true},
      {"[::1]", "", true},
      {"[::1]:19999", "", true},
      {"[fe80::1%25eth0]:80", "", true},
      {"localhost", "", true},
      {"LocalHost:8080", "", true},
      {"box.lan:19999", "box.lan", true},
      {"BOX.lan", "box.lan:19999", true},
      {"[::1]", "[::1]:80", true},
      {"rebind.attacker.example", "", false},
      {"rebind.attacker.example:19999", "box.lan", false},
      {"box.lan.attacker.example", "box.lan", false},
      {"localhost.attacker.example", "", false},
      {"localhost.", "", false},
      {"127.0.0.1.nip.example", "", false},
      {"127.0.0.256", "", false},
      {"127.0.1", "", false},
      {"1234.0.0.1", "", false},
      {"::1", "", false},
      {"[::1", "", false},
      {"[::1]x", "", false},
      {"[box.lan]", "box.lan", false},
      {"localhost:80x", "", false},
      {"localhost:", "", false},
      {"", "", false},
      {":80", "", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(hostAccepted(c.host, c.advertised), c.accepted)
        << "Host: " << c.host << " advertised: " << c.advertised;
  }
}

// DNS rebinding: a web page's own name pointed at the server. Without a
// key such a Host is refused before any handler; with one the key guards.
TEST(HttpServer, WithoutAKeyAForeignHostIsRefusedBeforeAnyHandler) {
  std::atomic<int> calls{0};
  // Builds the same server with and without a key. Its handler counts into calls, which is
  // declared first so that it outlives both servers.
  const auto serve = [&](ServerOptions options) {
    options.refuseForeignHosts = true;
    options.advertisedHost = "box.lan";
    auto server = std::make_unique<HttpServer>(options);
    server->route("/status", [&](const ServerRequest &, ServerReply &reply) {
      ++calls;
      reply.body = "ok";
    });
    return server;
  };
  // Anything in extra has to be whole header lines with their line ends, since the blank line is
  // added right behind it.
  const auto get = [](int port, std::string_view host, std::string_view extra = "") {
    return rawExchange(port,
                       "GET /status HTTP/1.1\r\nHost: " + std::string(host) +
                           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n",
                       10s);
  };
  auto keyless = serve({});
  auto port = keyless->start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto refused = get(*port, "rebind.attacker.example:" + std::to_string(*port));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421);
  EXPECT_EQ(refused->body, "misdirected request\n");
  EXPECT_NE(refused->head.find("text/plain"), std::string::npos) << refused->head;
  // Two Host fields, the first of them acceptable. Which one counts would be open to
  // interpretation, so the request is refused.
  auto twice = get(*port, "127.0.0.1", "Host: rebind.attacker.example\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 421);
  EXPECT_EQ(calls, 0);
  for (const std::string &host : {"127.0.0.1:" + std::to_string(*port), std::string("localhost"),
                                  std::string("box.lan:") + std::to_string(*port)}) {
    auto served = get(*port, host);
    ASSERT_TRUE(served) << host;
    EXPECT_EQ(served->status, 200) << host;
  }
  EXPECT_EQ(calls, 3);

  ServerOptions withKey;
  withKey.key = "k";
  auto keyed = serve(withKey);
  auto keyedPort = keyed->start("127.0.0.1", 0);
  ASSERT_TRUE(keyedPort);
  auto guarded = get(*keyedPort, "rebind.attacker.example");
  ASSERT_TRUE(guarded);
  // The foreign host gets 401 here instead of 421, and the same host passes with the key below:
  // with a key set, the name no longer matters.
  EXPECT_EQ(guarded->status, 401);
  auto allowed = get(*keyedPort, "rebind.attacker.example", "Authorization: Bearer k\r\n");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
}

// A route that takes no body answers a request announcing one from its
// head alone and closes: the body is never waited for.
TEST(HttpServer, ARouteTakingNoBodyRefusesAnAnnouncedBodyWithoutReadingIt) {
  ServerOptions options;
  options.key = "k";
  // The path is open, so the request is not turned away for its missing key and the refusal seen
  // below is about the body.
  options.openPaths = {"/healthz"};
  options.bodylessPaths = {"/healthz"};
  // With both limits at 120 s, a server that waited for the body would still hold the connection
  // when the 10 s read below ends.
  options.bodyTimeout = 120s;
  options.readTimeout = 120s;
  HttpServer server(options);
  std::atomic<int> calls{0};
  server.route("/healthz", [&](const ServerRequest &, ServerReply &reply) {
    ++calls;
    reply.status = 200;
  });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Each text finishes the head and adds the beginning of a body that never gets any further: one
  // byte of a million, or two of a chunk of five.
  for (const char *announced :
       {"Content-Length: 1000000\r\n\r\na", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(announced);
    testing::RawConnection slow(*port);
    ASSERT_TRUE(slow.send(std::string("POST /healthz HTTP/1.1\r\nHost: x\r\n") + announced));
    auto end = slow.readUntilClosed(10s);
    ASSERT_TRUE(end) << "the server waited for the body";
    EXPECT_TRUE(end->starts_with("HTTP/1.1 413 ")) << *end;
    EXPECT_NE(end->find("Connection: close\r\n"), std::string::npos) << *end;
    EXPECT_TRUE(end->ends_with("request body too large\n")) << *end;
  }
  EXPECT_EQ(calls, 0);
  // The route refuses bodies, not methods: a POST with a length of 0 announces nothing to read and
  // is served like the GET.
  for (const char *request : {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                              "POST /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Length: 0\r\n\r\n"}) {
    auto reply = rawExchange(*port, request, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << request;
  }
  EXPECT_EQ(calls, 2);
}

// More clients than the cap trickle bodies and reconnect whenever they are
// closed: on a route that takes none (past a key), or on one that does on
// a keyless server. Fresh /healthz probes are still answered.
TEST(HttpServer, SlowBodiesOverTheCapDoNotLockOutHealthz) {
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "slow bodies to /healthz past the key" : "slow bodies to /wakeup");
    ServerOptions options;
    options.maxConnections = 32;
    options.maxConnectionsPerPeer = 0; // every client is 127.0.0.1: the cap alone
    // A body that has been arriving for 200 ms may be made to give way, which is what frees places
    // for the probes; the time-outs below are too long to do it.
    options.giveWayAfter = 200ms;
    options.readTimeout = 120s;
    options.bodyTimeout = 120s;
    options.headTimeout = 120s;
    options.keepAliveTimeout = 120s;
    options.bodylessPaths = {"/healthz"};
    if (keyed) {
      options.key = "k";
      options.openPaths = {"/healthz"};
    }
    HttpServer server(options);
    server.route("/healthz", [](const ServerRequest &, ServerReply &reply) { reply.body = "ok"; });
    server.route("/wakeup",
                 [](const ServerRequest &, ServerReply &reply) { reply.body = "woken"; });
    auto port = server.start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    // 48 clients for 32 places, so some of them are always waiting for a place along with the
    // probe.
    SlowBodies attack(*port, 48,
                      std::string("POST ") + (keyed ? "/healthz" : "/wakeup") +
                          " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Probing starts once 48 connections have been made or 10 s have passed, so that the probes
    // meet a full server.
    while (attack.connects() < 48 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    int answered = 0;
    constexpr int kProbes = 20;
    for (int i = 0; i < kProbes; ++i) {
      auto probe =
          rawExchange(*port, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
      if (probe && probe->status == 200) ++answered;
    }
    // 18 of the 20 probes have to be answered within their 3 s. The margin is for a probe that
    // loses its place in the crowd.
    EXPECT_GE(answered, kProbes * 9 / 10);
    // More connections than clients means that some were closed and came back, so places really
    // did change hands.
    EXPECT_GT(attack.connects(), 48) << "no client was ever closed: no attack took place";
  }
}

// One source address at its own cap gives up its own connection waiting
// longest to its new one; other addresses are not held up.
TEST(HttpServer, ASourceAddressOverItsCapGivesUpItsOwnOldestConnection) {
  if (!testing::canBindLoopback("127.0.0.2") || !testing::canBindLoopback("127.0.0.3")) {
    GTEST_SKIP() << "127.0.0.2 and 127.0.0.3 cannot be bound here (only Linux routes all of "
                    "127.0.0.0/8 to loopback)";
  }
  ServerOptions options;
  options.maxConnections = 64;
  // Small next to the overall cap of 64, which the ten connections opened below stay far away
  // from.
  options.maxConnectionsPerPeer = 4;
  options.giveWayAfter = 120s; // the overall cap plays no part
  options.readTimeout = 120s;
  options.bodyTimeout = 120s;
  options.keepAliveTimeout = 120s;
  HttpServer server(options);
  std::atomic<int> calls{0};
  server.route("/echo", [&](const ServerRequest &req, ServerReply &reply) {
    ++calls;
    reply.body = req.body;
  });
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // Connections that send nothing yet, each accepted in its turn: four
  // from 127.0.0.3, then six from 127.0.0.2.
  std::vector<std::unique_ptr<testing::RawConnection>> second;
  std::vector<std::unique_ptr<testing::RawConnection>> third;
  for (int i = 0; i < 4; ++i) {
    // The second argument is the address the connection comes from, which is what the server
    // counts by.
    third.push_back(std::make_unique<testing::RawConnection>(*port, "127.0.0.3"));
    ASSERT_TRUE(third.back()->connected());
  }
  // Six connections with a cap of four: the fifth and the sixth each push out the oldest one left,
  // which are numbers 0 and 1.
  for (int i = 0; i < 6; ++i) {
    second.push_back(std::make_unique<testing::RawConnection>(*port, "127.0.0.2"));
    ASSERT_TRUE(second.back()->connected());
  }
  // 127.0.0.2's two oldest went; its four newest and 127.0.0.3's all stay.
  for (int i = 0; i < 2; ++i) {
    auto end = second[static_cast<std::size_t>(i)]->readUntilClosed(10s);
    ASSERT_TRUE(end) << "connection " << i << " from 127.0.0.2 stayed open";
    EXPECT_EQ(*end, "");
  }
  // An idle connection that had been closed would fail here. A full exchange proves that it is
  // open and still being served.
  const auto served = [](testing::RawConnection &connection) {
    auto reply =
        connection.exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 10s);
    return reply && reply->status == 200 && reply->body == "abc";
  };
  for (std::size_t i = 2; i < second.size(); ++i)
    EXPECT_TRUE(served(*second[i])) << "connection " << i << " from 127.0.0.2";
  for (std::size_t i = 0; i < third.size(); ++i)
    EXPECT_TRUE(served(*third[i])) << "connection " << i << " from 127.0.0.3";
  // Four connections are left from each of the two addresses, with one request on each.
  EXPECT_EQ(calls, 8);
  // Comes from a third address, which has a cap of its own and is not held up by the eight
  // connections still open.
  auto probe =
      rawExchange(*port, "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
}

// With a key and an audience, a request signed for that audience over its
// own method, path and body passes in place of the key; the relay token
// passes on the relay's paths only. Anything else is refused before the
// handler runs, also when the body is what fails.
TEST_P(ServerFixture, SignedRequestsAndTheRelayTokenStandInForTheKey) {
  const std::string key = "k3y-0123456789abcdef";
  ServerOptions options;
  options.key = key;
  options.signatureAudience = slotAudience("quarn-slot-1");
  options.relayToken = "0123abcd";
  options.relayPaths = {"/echo"};
  startServer(options);
  // The signature carries its time in whole seconds since the epoch; it is taken once, so that the
  // cases differ in nothing but what their names say.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The method is fixed to POST because the loop below sends nothing else. The signature covers it
  // together with the audience, the time, the path and the body.
  const auto signedFields = [&](std::string_view audience, std::int64_t at, std::string_view path,
                                std::string_view body) {
    const RequestSignature s = signRequest(key, audience, at, "POST", path, body);
    return "X-Quarn-Timestamp: " + s.timestamp + "\r\nX-Quarn-Signature: " + s.signature + "\r\n";
  };
  const std::string mine = slotAudience("quarn-slot-1");
  const struct {
    const char *name;
    std::string target;
    std::string fields;
    // For each 401 one thing is wrong and the rest is right, so a check that was left out would
    // let that row through.
    int status;
  } cases[] = {
      {"signed", "/echo", signedFields(mine, now, "/echo", "hi"), 200},
      {"field names in other case", "/echo", lowerAscii(signedFields(mine, now, "/echo", "hi")),
       200},
      {"signed for another slot", "/echo",
       signedFields(slotAudience("quarn-slot-2"), now, "/echo", "hi"), 401},
      {"signed for another body", "/echo", signedFields(mine, now, "/echo", "ho"), 401},
      {"signed for another path", "/echo", signedFields(mine, now, "/only-get", "hi"), 401},
      {"signed an hour ago", "/echo", signedFields(mine, now - 3600, "/echo", "hi"), 401},
      {"no timestamp", "/echo",
       "X-Quarn-Signature: " + signRequest(key, mine, now, "POST", "/echo", "hi").signature +
           "\r\n",
       401},
      {"relay token", "/echo?token=0123abcd", "", 200},
      {"wrong relay token", "/echo?token=0123abce", "", 401},
      {"relay token off the relay's paths", "/only-get?token=0123abcd", "", 401},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The count is compared per case, as the accepted rows raise it along the way.
    const int before = calls_;
    auto reply = rawExchange(port_,
                             "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 c.fields + "Content-Length: 2\r\n\r\nhi",
                             10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 401) {
      EXPECT_EQ(reply->body, "unauthorized\n");
      // A signature over another body can be refused only after the body has been read, yet the
      // handler must still not have run.
      EXPECT_EQ(calls_, before);
    }
  }
}

// A server with a key but no audience takes no signature at all.
TEST_P(ServerFixture, WithoutAnAudienceSignaturesDoNotCount) {
  const std::string key = "k3y-0123456789abcdef";
  ServerOptions options;
  options.key = key;
  startServer(options);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Both signatures use the right key and the present time, so nothing but the server's lack of an
  // audience can refuse them. One is made for an empty audience, which must not count as a match
  // for a server that has none.
  for (const std::string &audience : {std::string(), slotAudience("quarn-slot-1")}) {
    const RequestSignature s = signRequest(key, audience, now, "POST", "/echo", "hi");
    auto reply = rawExchange(port_,
                             "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                             "X-Quarn-Timestamp: " +
                                 s.timestamp + "\r\nX-Quarn-Signature: " + s.signature +
                                 "\r\nContent-Length: 2\r\n\r\nhi",
                             10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401) << audience;
  }
  EXPECT_EQ(calls_, 0);
}

} // namespace
} // namespace quarn::net
