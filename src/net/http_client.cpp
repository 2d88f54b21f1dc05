#include "net/http_client.hpp"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "net/curl_library.hpp"

namespace quarn::net {
namespace {

std::string envOr(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// Loopback never goes through a proxy; the user's own list is kept.
std::string noProxyList() {
  std::string list = envOr("no_proxy");
  if (list.empty()) list = envOr("NO_PROXY");
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// A CA file or directory named by the environment; empty counts as unset.
// The CA file follows the curl tool: CURL_CA_BUNDLE before SSL_CERT_FILE.
std::string caFileFromEnvironment() {
  std::string file = envOr("CURL_CA_BUNDLE");
  return file.empty() ? envOr("SSL_CERT_FILE") : file;
}

// Only GET and HEAD follow redirects: a redirect would resend a body
// elsewhere or, for 301 to 303, turn the request into a GET that
// "succeeds" without doing what was asked.
bool followsRedirects(std::string_view method) { return method == "GET" || method == "HEAD"; }

// "scheme://authority" of a URL in lower case: the connections a handle
// keeps are to that peer.
std::string originOf(std::string_view url) {
  const auto scheme = url.find("://");
  const auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  return lowerAscii(url.substr(0, end));
}

// Set QUARN_HTTP_NO_REUSE to anything but empty to open a new connection
// for every request (bench/run compares both).
bool reuseConnections() { return envOr("QUARN_HTTP_NO_REUSE").empty(); }

// Easy handles kept between requests, by the origin they last served.
// libcurl keeps a handle's connections open after its request, so the next
// request to that origin through the same handle reuses one. A handle
// serves one request at a time; the lock is held only to take one out or
// put one back.
class HandlePool {
public:
  explicit HandlePool(const CurlLibrary &curl) : curl_(curl) {}

  // An idle handle of that origin, reset to default options, else a new
  // one (null when libcurl cannot make one).
  CURL *take(const std::string &origin) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = idle_.find(origin);
      if (found != idle_.end() && !found->second.empty()) {
        CURL *handle = found->second.back().handle;
        found->second.pop_back();
        --idleCount_;
        if (found->second.empty()) idle_.erase(found);
        curl_.easyReset(handle);
        return handle;
      }
    }
    return curl_.easyInit();
  }

  // Keeps the handle for the next request to origin, or cleans it up when
  // enough are kept for that origin already. A full pool makes room by
  // cleaning up the handle that has been idle longest: handles of peers
  // that are gone (a slot restarted on another port) must not keep those
  // of live peers out.
  void give(const std::string &origin, CURL *handle) {
    CURL *dropped = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = idle_.find(origin);
      if (found != idle_.end() && found->second.size() >= kIdlePerOrigin) {
        dropped = handle;
      } else {
        if (idleCount_ == kIdleInAll) {
          dropped = takeLongestIdle();
        } else {
          ++idleCount_;
        }
        idle_[origin].push_back({++given_, handle});
      }
    }
    if (dropped != nullptr) curl_.easyCleanup(dropped);
  }

private:
  // As many idle handles as requests to one peer ran at once, up to these.
  static constexpr std::size_t kIdlePerOrigin = 8;
  static constexpr std::size_t kIdleInAll = 64;

  struct Idle {
    std::uint64_t given; // when it was given back, in gives
    CURL *handle;
  };

  // Takes out the handle given back first of all those kept (mu_ held, the
  // pool not empty).
  CURL *takeLongestIdle() {
    auto oldest = idle_.begin();
    std::size_t index = 0;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        if (it->second[i].given < oldest->second[index].given) {
          oldest = it;
          index = i;
        }
      }
    }
    CURL *handle = oldest->second[index].handle;
    oldest->second.erase(oldest->second.begin() + static_cast<std::ptrdiff_t>(index));
    if (oldest->second.empty()) idle_.erase(oldest);
    return handle;
  }

  const CurlLibrary &curl_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
  std::size_t idleCount_ = 0;
  std::uint64_t given_ = 0;
};

HandlePool &handlePool(const CurlLibrary &curl) {
  // Never destroyed, like the client that uses it.
  static auto *pool = new HandlePool(curl);
  return *pool;
}

// The easy handle of one request: taken from the pool and given back after
// a finished exchange, cleaned up after a failed one or when connections
// are not reused.
class EasyHandle {
public:
  EasyHandle(const CurlLibrary &curl, std::string_view url)
      : curl_(curl), reuse_(reuseConnections()), origin_(originOf(url)),
        handle_(reuse_ ? handlePool(curl).take(origin_) : curl.easyInit()) {}
  ~EasyHandle() {
    if (handle_ == nullptr) return;
    if (reuse_ && keep_) {
      handlePool(curl_).give(origin_, handle_);
    } else {
      curl_.easyCleanup(handle_);
    }
  }
  EasyHandle(const EasyHandle &) = delete;
  EasyHandle &operator=(const EasyHandle &) = delete;

  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  [[nodiscard]] bool reusesConnections() const { return reuse_; }
  // The value's type must be the one the option takes: long, a pointer or
  // curl_off_t.
  template <typename Value> void set(CURLoption option, Value value) const {
    curl_.easySetopt(handle_, option, value);
  }
  template <typename Value> bool get(CURLINFO info, Value *value) const {
    return curl_.easyGetinfo(handle_, info, value) == CURLE_OK;
  }
  [[nodiscard]] CURLcode perform() {
    const CURLcode code = curl_.easyPerform(handle_);
    keep_ = code == CURLE_OK;
    return code;
  }

private:
  const CurlLibrary &curl_;
  bool reuse_;
  std::string origin_;
  CURL *handle_;
  bool keep_ = false;
};

// A request's header lines, freed with it.
class HeaderList {
public:
  explicit HeaderList(const CurlLibrary &curl) : curl_(curl) {}
  ~HeaderList() { curl_.slistFreeAll(list_); }
  HeaderList(const HeaderList &) = delete;
  HeaderList &operator=(const HeaderList &) = delete;

  void append(const std::string &line) {
    // On failure libcurl returns null and leaves the list as it was.
    if (curl_slist *longer = curl_.slistAppend(list_, line.c_str())) list_ = longer;
  }
  [[nodiscard]] curl_slist *get() const { return list_; }

private:
  const CurlLibrary &curl_;
  curl_slist *list_ = nullptr;
};

void appendRequestHeaders(HeaderList &list, const HttpRequest &request) {
  for (const auto &[name, value] : request.headers)
    list.append(fmt::format("{}: {}", name, value));
  // Without this libcurl sends "Expect: 100-continue" on larger bodies.
  list.append("Expect:");
}

// Redirects from HTTPS stay on HTTPS; from plain HTTP they may go to either.
void limitRedirectSchemes(const EasyHandle &curl, std::string_view url) {
  const bool secure = startsWithFold(url, "https:");
#if LIBCURL_VERSION_NUM >= 0x075500
  curl.set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
  curl.set(CURLOPT_REDIR_PROTOCOLS, secure ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

// " to <where the reply points>", or "" when it names no Location.
std::string redirectTarget(const EasyHandle &curl, const HttpResponse &response) {
  char *url = nullptr;
  if (curl.get(CURLINFO_REDIRECT_URL, &url) && url != nullptr) return " to " + quote(maskKey(url));
  if (auto location = response.header("Location")) return " to " + quote(maskKey(*location));
  return "";
}

// Where the reply body goes, up to the request's limit.
struct BodySink {
  std::string *body;
  std::optional<std::size_t> limit;
  bool exceeded = false;
};

size_t collectBody(char *data, size_t size, size_t count, void *user) {
  auto *sink = static_cast<BodySink *>(user);
  const std::size_t bytes = size * count;
  if (sink->limit && bytes > *sink->limit - sink->body->size()) {
    sink->exceeded = true;
    return 0; // ends the transfer with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

std::string byteCount(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

size_t collectHeader(char *data, size_t size, size_t count, void *user) {
  auto *response = static_cast<HttpResponse *>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    response->headers.clear(); // a new reply after a redirect or 100-continue
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

// Where the reply goes, redirects, proxy, CA certificates and the time-out.
// libcurl copies the strings it is given, except the error buffer.
void setTransferOptions(const EasyHandle &curl, const HttpRequest &request, HttpResponse &response,
                        BodySink &sink, char *errorText) {
  curl.set(CURLOPT_URL, request.url.c_str());
  curl.set(CURLOPT_NOSIGNAL, 1L);
  curl.set(CURLOPT_ERRORBUFFER, errorText);
  const bool follow = followsRedirects(request.method);
  curl.set(CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) {
    curl.set(CURLOPT_MAXREDIRS, 10L);
    limitRedirectSchemes(curl, request.url);
  }
  curl.set(CURLOPT_NOPROXY, noProxyList().c_str());
  curl.set(CURLOPT_WRITEFUNCTION, collectBody);
  curl.set(CURLOPT_WRITEDATA, &sink);
  if (request.maxBodyBytes)
    curl.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.maxBodyBytes));
  if (!curl.reusesConnections()) curl.set(CURLOPT_FORBID_REUSE, 1L);
  curl.set(CURLOPT_HEADERFUNCTION, collectHeader);
  curl.set(CURLOPT_HEADERDATA, &response);
  curl.set(CURLOPT_USERAGENT, "quarn");
  if (const std::string caFile = caFileFromEnvironment(); !caFile.empty())
    curl.set(CURLOPT_CAINFO, caFile.c_str());
  if (const std::string caDir = envOr("SSL_CERT_DIR"); !caDir.empty())
    curl.set(CURLOPT_CAPATH, caDir.c_str());
  if (request.timeout) curl.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
}

// The method and the body; libcurl sends the body from the request itself.
void setMethodOptions(const EasyHandle &curl, const HttpRequest &request) {
  if (request.method == "HEAD") {
    curl.set(CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "GET") {
    curl.set(CURLOPT_HTTPGET, 1L);
    return;
  }
  // Always send a length, also for an empty body: a server must not wait
  // for a body that never comes.
  curl.set(CURLOPT_POSTFIELDS, request.body.data());
  curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  if (request.method != "POST") curl.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

// Why a finished exchange that ended at a redirect is a failure, or "".
std::string redirectFailure(const EasyHandle &curl, const HttpRequest &request,
                            const HttpResponse &response, CURLcode code, long status) {
  if (status < 300 || status >= 400) return "";
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Refused by limitRedirectSchemes; the effective URL is the refused one.
    char *refused = nullptr;
    curl.get(CURLINFO_EFFECTIVE_URL, &refused);
    return fmt::format(
        "redirect to {} refused: {}", quote(maskKey(refused != nullptr ? refused : "?")),
        startsWithFold(request.url, "https:") ? "a redirect from HTTPS must stay on HTTPS"
                                              : "only HTTP and HTTPS are followed");
  }
  if (code == CURLE_OK && !followsRedirects(request.method)) {
    return fmt::format("HTTP {} redirect{} not followed: a {} is never redirected", status,
                       redirectTarget(curl, response), request.method);
  }
  return "";
}

Error transferError(const CurlLibrary &curl, CURLcode code, const char *errorText) {
  const std::string reason = errorText[0] != '\0' ? errorText : curl.easyStrerror(code);
  return Error(reason, code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::generic);
}

Result<HttpResponse> perform(const CurlLibrary &curl, const HttpRequest &request) {
  EasyHandle handle(curl, request.url);
  if (!handle.valid()) return fail("cannot start an HTTP request");
  HeaderList headers(curl);
  appendRequestHeaders(headers, request);
  HttpResponse response;
  BodySink sink{.body = &response.body, .limit = request.maxBodyBytes};
  char errorText[CURL_ERROR_SIZE] = {0};
  setTransferOptions(handle, request, response, sink, errorText);
  handle.set(CURLOPT_HTTPHEADER, headers.get());
  setMethodOptions(handle, request);

  const CURLcode code = handle.perform();
  long status = 0;
  handle.get(CURLINFO_RESPONSE_CODE, &status);
  if (auto failure = redirectFailure(handle, request, response, code, status); !failure.empty())
    return fail(std::move(failure));
  if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED)
    return fail("reply body larger than {}", byteCount(request.maxBodyBytes.value_or(0)));
  if (code != CURLE_OK) return fail(transferError(curl, code, errorText));
  response.status = static_cast<int>(status);
  return response;
}

class CurlClient final : public HttpClient {
public:
  Result<HttpResponse> send(const HttpRequest &request) override {
    // A key in the URL is masked: errors are shown and logged.
    const std::string what = fmt::format("{} {}", request.method, quote(maskKey(request.url)));
    const auto &curl = curlLibrary();
    if (!curl) return failWrapped(what, curl.error());
    auto response = perform(*curl, request);
    if (!response) return failWrapped(what, response.error());
    return response;
  }
};

} // namespace
} // namespace quarn::net

namespace quarn::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

HttpClient &defaultHttpClient() {
  // Never destroyed: a service's handler threads may still be using it while
  // the process exits.
  static CurlClient *client = new CurlClient;
  return *client;
}

void initHttpClient() { std::signal(SIGPIPE, SIG_IGN); }

HttpRequest jsonPost(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

} // namespace quarn::net
