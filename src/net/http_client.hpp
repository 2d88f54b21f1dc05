// The HTTP client seam. Logic takes an HttpClient&; the real one is libcurl,
// tests pass loopback servers or a recording fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/headers.hpp"

namespace quarn::net {

// The reply bound of quarn's calls whose replies are small: its own
// services, the relay, the dispatcher's Forgejo calls, a slot's listener.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct HttpRequest {
  std::string method; // "GET", "POST", "DELETE", ...
  std::string url;
  Headers headers;
  std::string body;
  // Bounds the whole exchange (connect, send, wait, read); none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // A longer reply body fails the request with "reply body larger than
  // <limit>"; no limit when empty.
  std::optional<std::size_t> maxBodyBytes{};
};

struct HttpResponse {
  int status = 0;
  Headers headers; // as received; names in the server's spelling
  std::string body;

  // First header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
  virtual ~HttpClient() = default;
  // A reply of any status is a success here, except a redirect that is not
  // followed (see defaultHttpClient); other errors are transport failures.
  // Errors read `METHOD "url": <reason>` and are of kind timeout when the
  // request's time-out ran out; a "key" query parameter in a URL they show
  // reads "key=…".
  [[nodiscard]] virtual Result<HttpResponse> send(const HttpRequest &request) = 0;
};

// The process-wide client on libcurl. GET and HEAD follow up to 10
// redirects, but never from HTTPS to anything else (an error naming the
// refused URL); any other method follows none, and a 3xx reply to it is an
// error naming its Location. The Authorization header is not sent on to
// another host. CA certificates: the file of CURL_CA_BUNDLE, else of
// SSL_CERT_FILE, and the directory of SSL_CERT_DIR (unset or empty: the
// system's). The proxy variables are honoured, never for loopback
// addresses. Connections are kept open and reused for later requests to the
// same scheme, host and port (a few per peer), unless QUARN_HTTP_NO_REUSE is
// set. Safe to use from many threads at once.
HttpClient &defaultHttpClient();

// At start, before any thread: ignores SIGPIPE, so that a peer or reader
// that went away is an error to handle. libcurl itself is loaded and set up
// at the first request (net/curl_library.hpp).
void initHttpClient();

// Convenience for a JSON POST: adds Content-Type: application/json.
[[nodiscard]] HttpRequest jsonPost(std::string url, std::string body);

} // namespace quarn::net
