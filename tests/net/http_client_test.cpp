// The libcurl client against loopback servers: which redirects it follows,
// which CA certificates it trusts, the connections it keeps and the replies
// it refuses to hold.
#include "net/curl_library.hpp"
#include "net/http_client.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

#include "proc/process.hpp"
#include "support/recording_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificate.hpp"

namespace quarn::net {
namespace {

using quarn::testing::CannedReply;
using quarn::testing::RecordingServer;

CannedReply redirectTo(int status, const std::string &location) {
  return {.status = status, .headers = {{"Location", location}}};
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Methods other than GET carry a small JSON body, so the redirect cases below deal with requests
  // that really send something.
  if (r.method != "GET") r.body = R"({"ref":"main"})";
  return r;
}

// Trusts exactly one certificate file: this machine may export any of the
// variables.
void trustOnly(testing::ScopedEnv &env, const std::string &certFile) {
  env.set("SSL_CERT_FILE", certFile);
  env.unset("CURL_CA_BUNDLE");
  env.unset("SSL_CERT_DIR");
}

// One HTTPS and one plain server for each test, with the client set to trust the certificate made
// for the first. The secure server is a pointer because it can be built only once the certificate
// files exist.
struct HttpClientTest : ::testing::Test {
  quarn::testing::TempDir dir;
  std::optional<quarn::testing::TlsFiles> tls;
  std::unique_ptr<RecordingServer> secure;
  RecordingServer plain;
  testing::ScopedEnv env;

  void SetUp() override {
    auto made = quarn::testing::makeTestCertificate(dir.path());
    // GTEST_SKIP returns from SetUp and the test body does not run, so the tests may use tls and
    // secure without checking them.
    if (!made) GTEST_SKIP() << made.error().message();
    tls = *made;
    secure = std::make_unique<RecordingServer>(*tls);
    ASSERT_TRUE(secure->start());
    ASSERT_TRUE(plain.start());
    trustOnly(env, tls->certFile);
  }
};

TEST_F(HttpClientTest, PostsAreNeverRedirectedAndHttpsNeverFallsBackToHttp) {
  // Both servers get the same paths. The 302 names its target in full and the 307 by path alone,
  // so the expected errors also show that a relative Location is resolved against the request's
  // URL.
  for (RecordingServer *server : {&plain, secure.get()}) {
    server->reply("/landed", {.status = 200, .body = "landed"});
    server->reply("/302", redirectTo(302, server->url() + "/landed"));
    server->reply("/307", redirectTo(307, "/landed"));
  }
  secure->reply("/to-plain", redirectTo(302, plain.url() + "/landed"));
  plain.reply("/to-secure", redirectTo(301, secure->url() + "/landed"));

  struct Case {
    std::string method;
    std::string url;
    // For a refused redirect this is the complete message, compared as a whole.
    std::string error; // "" when the request lands
  };
  const auto notFollowed = [](const std::string &method, const std::string &url, int status,
                              const std::string &to) {
    return method + " \"" + url + "\": HTTP " + std::to_string(status) + " redirect to \"" + to +
           "\" not followed: a " + method + " is never redirected";
  };
  const std::vector<Case> cases = {
      {"POST", plain.url() + "/302",
       notFollowed("POST", plain.url() + "/302", 302, plain.url() + "/landed")},
      {"POST", secure->url() + "/307",
       notFollowed("POST", secure->url() + "/307", 307, secure->url() + "/landed")},
      {"DELETE", plain.url() + "/307",
       notFollowed("DELETE", plain.url() + "/307", 307, plain.url() + "/landed")},
      {"GET", plain.url() + "/302", ""},
      {"GET", secure->url() + "/307", ""},
      {"GET", plain.url() + "/to-secure", ""},
      {"GET", secure->url() + "/to-plain",
       "GET \"" + secure->url() + "/to-plain\": redirect to \"" + plain.url() +
           "/landed\" refused: a redirect from HTTPS must stay on HTTPS"},
  };
  for (const Case &c : cases) {
    // Cleared for each case, so that the count checked at the end of the loop body belongs to this
    // one request.
    plain.clearRequests();
    secure->clearRequests();
    auto reply = defaultHttpClient().send(request(c.method, c.url));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.method << " " << c.url << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << c.method << " " << c.url;
      EXPECT_EQ(reply->body, "landed") << c.method << " " << c.url;
      continue;
    }
    ASSERT_FALSE(reply) << c.method << " " << c.url;
    EXPECT_EQ(reply.error().message(), c.error);
    // The refused request itself makes one. The sum runs over both servers because a redirect that
    // was followed could have landed on either.
    EXPECT_EQ(plain.requestCount() + secure->requestCount(), 1u)
        << c.method << " " << c.url << ": the redirect was followed";
  }
}

TEST_F(HttpClientTest, CaFilesFollowTheCurlToolsOrder) {
  quarn::testing::TempDir otherDir;
  auto other = quarn::testing::makeTestCertificate(otherDir.path());
  ASSERT_TRUE(other) << other.error().message();
  // SSL_CERT_DIR holds certificates under their subject hash.
  auto hash =
      proc::runProcess({.argv = {"openssl", "x509", "-hash", "-noout", "-in", tls->certFile}});
  ASSERT_TRUE(hash && hash->success()) << "openssl cannot hash the certificate";
  // OpenSSL finds a certificate in such a directory by file name: the subject hash, a dot and a
  // counter. The tool prints the hash and a line break, so "1a2b3c4d\n" is cut to "1a2b3c4d" and
  // becomes "1a2b3c4d.0".
  const auto hashed = dir.path() / "hashed";
  std::filesystem::create_directories(hashed);
  std::filesystem::copy_file(tls->certFile,
                             hashed / (hash->out.substr(0, hash->out.find('\n')) + ".0"));

  struct Case {
    const char *what;
    // std::nullopt leaves a variable unset, while "" sets it to nothing; one of the cases depends
    // on the difference.
    std::optional<std::string> bundle, file, certDir;
    bool trusted;
  };
  const std::string ours = tls->certFile, theirs = other->certFile;
  // The second and third cases swap the same two certificates. One shows that the bundle is used,
  // the other that the client does not go on to SSL_CERT_FILE when the bundle fails to vouch for
  // the server.
  const std::vector<Case> cases = {
      {"CURL_CA_BUNDLE alone", ours, std::nullopt, std::nullopt, true},
      {"CURL_CA_BUNDLE wins over SSL_CERT_FILE", ours, theirs, std::nullopt, true},
      {"SSL_CERT_FILE loses to CURL_CA_BUNDLE", theirs, ours, std::nullopt, false},
      {"an empty CURL_CA_BUNDLE counts as unset", "", ours, std::nullopt, true},
      {"SSL_CERT_FILE alone", std::nullopt, ours, std::nullopt, true},
      {"SSL_CERT_DIR", std::nullopt, std::nullopt, hashed.string(), true},
      {"another certificate", theirs, std::nullopt, std::nullopt, false},
  };
  for (const Case &c : cases) {
    const auto apply = [&](const char *name, const std::optional<std::string> &value) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    };
    // All three variables are set or unset in each round, so nothing carries over from the case
    // before.
    apply("CURL_CA_BUNDLE", c.bundle);
    apply("SSL_CERT_FILE", c.file);
    apply("SSL_CERT_DIR", c.certDir);
    auto reply = defaultHttpClient().send(request("GET", secure->url() + "/"));
    // Whether a reply came at all is what counts here, not its status: without trust in the
    // certificate the TLS handshake fails and there is no reply.
    EXPECT_EQ(reply.has_value(), c.trusted)
        << c.what << ": " << (reply ? "trusted" : reply.error().message());
  }
}

// libcurl is loaded at the first request: a system without it, or with
// something else under its name, gets an error, not a crash at start.
TEST(CurlLibrary, ALibraryThatIsMissingOrIsNotLibcurlIsAnError) {
#if defined(__APPLE__)
  const char *notCurl = "/usr/lib/libSystem.B.dylib";
#else
  const char *notCurl = "libc.so.6";
#endif
  struct Case {
    const char *name;
    const char *reason; // a part of the loader's text
  };
  // The two cases fail at different steps. The first name cannot be loaded at all; the second
  // loads, but has no curl_global_init to look up.
  for (const Case &c : {Case{"libquarn-no-such-curl.so.4", "libquarn-no-such-curl.so.4"},
                        Case{notCurl, "curl_global_init"}}) {
    // A list of one candidate leaves no other name to fall back on.
    const char *names[] = {c.name};
    auto curl = openCurlLibrary(names);
    ASSERT_FALSE(curl) << c.name;
    const std::string message = curl.error().message();
    EXPECT_TRUE(message.starts_with("loading libcurl: ")) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

// A loopback HTTP/1.1 server that counts the TCP connections it accepts.
// It answers every request on a connection with a body of bodyBytes bytes,
// written 64 KiB at a time from one buffer, and keeps the connection open;
// without a Content-Length the body ends when it closes the connection.
class CountingServer {
public:
  // Binds to port 0, so the system picks a free port, and reads the choice back with getsockname.
  // If one of the calls fails, port_ stays 0, listening() is false and no thread is started.
  explicit CountingServer(std::size_t bodyBytes = 2, bool sendLength = true)
      : bodyBytes_(bodyBytes), sendLength_(sendLength) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Started in the constructor's body, when the members exist: acceptLoop uses mu_ and the
    // vectors, which are declared after acceptor_.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Joining the acceptor first means no connection or thread is added
  // afterwards. The shutdown then wakes threads blocked in read, and the descriptors are closed
  // last, so that their numbers cannot be reused while a thread still holds one.
  ~CountingServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : connections_)
      ::shutdown(fd, SHUT_RDWR);
    for (auto &thread : threads_)
      thread.join();
    for (int fd : connections_)
      ::close(fd);
  }
  CountingServer(const CountingServer &) = delete;
  CountingServer &operator=(const CountingServer &) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] bool listening() const { return port_ != 0; }

private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      // Waits at most 20 ms at a time, so the loop sees stopping_ soon after the destructor sets
      // it.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the connection is served, so a client that has its reply can rely on the
      // count including its connection.
      ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::shutdown(fd, SHUT_RDWR); // closed by the destructor
      });
    }
  }

  // Answers requests on one connection until the peer leaves or reply() says to end. Bytes past
  // the current request stay in received and start the next one. With a head of 50 bytes and a
  // Content-Length of 14 it waits for 50 + 4 + 14 = 68 bytes and then drops those 68.
  void serve(int fd) {
    std::string received;
    char buffer[4096];
    for (;;) {
      const auto headEnd = received.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const std::size_t bodyLength = contentLength(received.substr(0, headEnd));
      while (received.size() < headEnd + 4 + bodyLength) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        received.append(buffer, static_cast<std::size_t>(n));
      }
      received.erase(0, headEnd + 4 + bodyLength);
      if (!reply(fd)) return;
    }
  }

  static std::size_t contentLength(const std::string &head) {
    const std::string lower = lowerAscii(head);
    const auto at = lower.find("\r\ncontent-length:");
    // The name is searched with its leading line break, so it matches at the start of a field; 17
    // is the length of that text. std::stoul skips the blank before the number. Without the field
    // the body counts as empty.
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
  }

  // Returns whether the connection can take another request. A short write, as when the client
  // gives up on a body that is too long, ends it.
  bool reply(int fd) const {
    const std::string head =
        sendLength_
            ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes_) + "\r\n\r\n"
            : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    if (writeSome(fd, head) != head.size()) return false;
    const std::string piece(std::size_t{64} * 1024, 'x');
    // The body goes out piece by piece from one 64 KiB buffer. For 64 MiB and one byte that makes
    // 1024 full pieces and a last one of a single byte.
    for (std::size_t left = bodyBytes_; left > 0;) {
      const std::string_view part(piece.data(), std::min(left, piece.size()));
      if (writeSome(fd, part) != part.size()) return false;
      left -= part.size();
    }
    // Without a length the end of the connection is the end of the body, so it has to be closed.
    return sendLength_;
  }

  std::size_t bodyBytes_;
  bool sendLength_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards connections_ and threads_, which the acceptor fills and the destructor empties out.
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// The dispatcher posts to the same few slots and Forgejo over and over:
// one connection per peer serves them all, unless reuse is switched off.
TEST(HttpClientConnections, SequentialRequestsToOnePeerShareOneConnection) {
  initHttpClient();
  testing::ScopedEnv env;
  env.unset("QUARN_HTTP_NO_REUSE");
  CountingServer first, second;
  ASSERT_TRUE(first.listening() && second.listening());
  // Three rounds bring six requests to the first server and three to the second, in turns, so a
  // client that kept just its latest connection would open more than one to each.
  for (int i = 0; i < 3; ++i) {
    for (const std::string method : {"GET", "POST"}) {
      auto reply = defaultHttpClient().send(request(method, first.url() + "/healthz"));
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->body, "xx");
    }
    ASSERT_TRUE(defaultHttpClient().send(request("POST", second.url() + "/wakeup")));
  }
  EXPECT_EQ(first.accepted(), 1);
  EXPECT_EQ(second.accepted(), 1);

  env.set("QUARN_HTTP_NO_REUSE", "1");
  // A new server, as the client holds no connection to it yet: two requests must then show as two
  // connections.
  CountingServer fresh;
  ASSERT_TRUE(defaultHttpClient().send(request("GET", fresh.url())));
  ASSERT_TRUE(defaultHttpClient().send(request("GET", fresh.url())));
  EXPECT_EQ(fresh.accepted(), 2);
}

// Handles kept for peers that are gone (more than the pool keeps in all)
// do not keep a new peer's connection out: a full pool gives up the handle
// idle longest. Also what lets the test above pass after many others.
TEST(HttpClientConnections, PeersThatAreGoneDoNotCrowdOutANewOne) {
  initHttpClient();
  testing::ScopedEnv env;
  env.unset("QUARN_HTTP_NO_REUSE");
  // Each server is gone at the end of its round and leaves the client with a handle to a peer that
  // no longer answers.
  for (int i = 0; i < 70; ++i) {
    CountingServer gone;
    ASSERT_TRUE(gone.listening());
    ASSERT_TRUE(defaultHttpClient().send(request("GET", gone.url() + "/healthz")));
  }
  CountingServer fresh;
  ASSERT_TRUE(fresh.listening());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(defaultHttpClient().send(request("GET", fresh.url() + "/healthz")));
  }
  // If the pool had no room for the new handle, each of the three requests would open a connection
  // of its own and the count would be 3.
  EXPECT_EQ(fresh.accepted(), 1);
}

// A reply past the caller's limit is an error, whether its length is
// announced or only found while reading; within the limit it is whole.
TEST(HttpClientConnections, AReplyBodyPastTheLimitIsRefused) {
  initHttpClient();
  constexpr std::size_t kLimit = std::size_t{64} * 1024 * 1024;
  struct Case {
    std::size_t bodyBytes;
    bool sendLength;
    bool refused;
  };
  // One byte over the limit is refused with and without an announced length. The third body is
  // exactly 67108864 bytes, which shows that the limit itself is still allowed.
  for (const Case &c :
       {Case{kLimit + 1, true, true}, Case{kLimit + 1, false, true}, Case{kLimit, false, false}}) {
    CountingServer server(c.bodyBytes, c.sendLength);
    ASSERT_TRUE(server.listening());
    HttpRequest get = request("GET", server.url() + "/api/v1/big");
    get.maxBodyBytes = kLimit;
    auto reply = defaultHttpClient().send(get);
    const std::string what =
        std::to_string(c.bodyBytes) + (c.sendLength ? " bytes with length" : " bytes until close");
    if (!c.refused) {
      ASSERT_TRUE(reply) << what << ": " << reply.error().message();
      EXPECT_EQ(reply->body.size(), c.bodyBytes) << what;
      continue;
    }
    ASSERT_FALSE(reply) << what;
    EXPECT_EQ(reply.error().message(),
              "GET \"" + server.url() + "/api/v1/big\": reply body larger than 64 MiB")
        << what;
  }
}

} // namespace
} // namespace quarn::net
