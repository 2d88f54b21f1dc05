#include "net/http_client.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/quote.hpp"

namespace quarn::net {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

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

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

// Only GET and HEAD follow redirects: a redirect would resend a body
// elsewhere or, for 301 to 303, turn the request into a GET that
// "succeeds" without doing what was asked.
bool followsRedirects(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Redirects from HTTPS stay on HTTPS; from plain HTTP they may go to either.
void limitRedirectSchemes(CURL *curl, std::string_view url) {
  const bool secure = startsWithFold(url, "https:");
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
#else
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS,
                   secure ? CURLPROTO_HTTPS : (CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

// " to <where the reply points>", or "" when it names no Location.
std::string redirectTarget(CURL *curl, const HttpResponse &response) {
  char *url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &url) == CURLE_OK && url != nullptr) {
    return " to " + quote(url);
  }
  if (auto location = response.header("Location")) return " to " + quote(*location);
  return "";
}

size_t collectBody(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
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

class CurlClient final : public HttpClient {
public:
  Result<HttpResponse> send(const HttpRequest &request) override {
    CURL *curl = curl_easy_init();
    if (curl == nullptr)
      return fail("{} {}: cannot start an HTTP request", request.method, quote(request.url));
    HttpResponse response;
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist *headers = nullptr;
    for (const auto &[name, value] : request.headers) {
      headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    // Without this libcurl sends "Expect: 100-continue" on larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    const std::string noProxy = noProxyList();
    const std::string caFile = caFileFromEnvironment();
    const std::string caDir = envOr("SSL_CERT_DIR");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const bool follow = followsRedirects(request.method);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    if (follow) {
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
      limitRedirectSchemes(curl, request.url);
    }
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "quarn");
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, caDir.c_str());
    if (request.timeout) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    }
    const bool hasBody = request.method != "GET" && request.method != "HEAD";
    if (hasBody) {
      // Always send a length, also for an empty body: a server must not wait
      // for a body that never comes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool redirected = status >= 300 && status < 400;
    std::string failure;
    if (code == CURLE_UNSUPPORTED_PROTOCOL && redirected) {
      // Refused by limitRedirectSchemes; the effective URL is the refused one.
      char *refused = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &refused);
      failure = fmt::format("redirect to {} refused: {}", quote(refused != nullptr ? refused : "?"),
                            startsWithFold(request.url, "https:")
                                ? "a redirect from HTTPS must stay on HTTPS"
                                : "only HTTP and HTTPS are followed");
    } else if (code == CURLE_OK && redirected && !follow) {
      failure = fmt::format("HTTP {} redirect{} not followed: a {} is never redirected", status,
                            redirectTarget(curl, response), request.method);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (!failure.empty()) return fail("{} {}: {}", request.method, quote(request.url), failure);
    if (code != CURLE_OK) {
      const std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
      const auto kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::generic;
      return std::unexpected(
          Error(fmt::format("{} {}: {}", request.method, quote(request.url), reason), kind));
    }
    response.status = static_cast<int>(status);
    return response;
  }
};

} // namespace
} // namespace quarn::net

namespace quarn::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto &[key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

HttpClient &defaultHttpClient() {
  // Never destroyed: a service's handler threads may still be using it while
  // the process exits.
  static CurlClient *client = new CurlClient;
  return *client;
}

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

HttpRequest jsonPost(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

} // namespace quarn::net
