// An in-process HttpClient for logic tests that talk to Forgejo: answers
// from a table of URLs (404 with a Forgejo not-found body otherwise) and
// records every request.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace quarn::testing {

inline constexpr const char *kNotFoundBody =
    R"({"message":"The target couldn't be found.","url":"https://forge.test/api/swagger","errors":[]})";

class ScriptedHttp final : public net::HttpClient {
public:
  // Answer requests for url (exactly, query included).
  void answer(const std::string &url, int status, std::string body) {
    replies_[url] = {status, {}, std::move(body)};
  }
  // Transport failure for url.
  void breakUrl(const std::string &url) { broken_.push_back(url); }

  Result<net::HttpResponse> send(const net::HttpRequest &request) override {
    requests.push_back(request);
    for (const auto &url : broken_) {
      if (url == request.url) return fail("GET \"{}\": Could not connect", request.url);
    }
    if (auto it = replies_.find(request.url); it != replies_.end()) return it->second;
    return net::HttpResponse{404, {}, kNotFoundBody};
  }

  [[nodiscard]] std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto &r : requests)
      out.push_back(r.url);
    return out;
  }

  std::vector<net::HttpRequest> requests;

private:
  std::map<std::string, net::HttpResponse> replies_;
  std::vector<std::string> broken_;
};

} // namespace quarn::testing
