// A loopback HTTP(S) server for tests: it records every request it gets
// (method, path, query string, headers, raw body) and answers with a canned
// reply or a per-path handler. Binds 127.0.0.1 on a free port.
//
//   RecordingServer relay;
//   relay.reply("/register", {.status = 201});
//   ASSERT_TRUE(relay.start());
//   ... relay.url() + "/register" ...
//   relay.waitForRequests(1, 5s);
//   EXPECT_EQ(relay.requests()[0].body, R"({"repo":"a/b","url":"u"})");
#pragma once

#include "net/http_server.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::testing {

using HeaderList = net::Headers;

struct RecordedRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string query; // the raw text after '?', empty when none
  HeaderList headers;
  std::string body; // the raw bytes received

  // First header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A reply the fake gives: status, body, content type, extra headers.
using CannedReply = net::ServerReply;

using RequestHandler = std::function<CannedReply(const RecordedRequest &)>;

struct TlsFiles {
  std::string certFile; // PEM
  std::string keyFile;  // PEM
};

class RecordingServer {
public:
  RecordingServer();                      // plain HTTP
  explicit RecordingServer(TlsFiles tls); // HTTPS with that certificate
  ~RecordingServer();                     // releases held requests and stops
  RecordingServer(const RecordingServer &) = delete;
  RecordingServer &operator=(const RecordingServer &) = delete;

  // Answers, chosen by exact path; configure before or after start().
  void reply(const std::string &path, CannedReply reply);
  void handle(const std::string &path, RequestHandler handler);
  void setDefaultReply(CannedReply reply); // for other paths; 200 and empty at first

  // Requests to this path are recorded and then held unanswered until
  // releaseHeld() (or the server ends): a peer that never answers.
  void hold(const std::string &path);
  void releaseHeld();

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  [[nodiscard]] bool start();
  void stop();
  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https:// in TLS mode), no trailing slash.
  [[nodiscard]] std::string url() const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t requestCount() const;
  // Waits until at least n requests were recorded; true when they were.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

  struct State;

private:
  std::shared_ptr<State> state_;
  int port_ = 0;
  bool tls_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for code that must be
// told a port rather than bind port 0 itself).
[[nodiscard]] int findFreePort();

} // namespace quarn::testing
