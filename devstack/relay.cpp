// A local stand-in for the webhook relay (and for the dispatcher's free
// notice), for the demo and for trying quarn by hand on one machine.
//
//   POST/DELETE /register   add or remove a registration (the agent's body)
//   GET  /registrations     the registrations, as JSON
//   POST /emit              a relay event; sent on to every matching registration
//   POST /slot/free         a slot's free notice, logged
//
// It serves on 127.0.0.1 only.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace {

const quarn::Logger &stderrLog() {
  static const quarn::Logger logger = quarn::Logger::toStream(std::cerr);
  return logger;
}

struct Registration {
  std::string repo, branch, url;
  std::int64_t issue = 0;
};

quarn::Result<Registration> readRegistration(const std::string &body) {
  QUARN_TRY(value, quarn::parseJson(body));
  Registration r;
  quarn::ObjectReader reader(value);
  reader.field("repo", r.repo)
      .field("issue", r.issue)
      .field("branch", r.branch)
      .field("url", r.url);
  if (auto ok = reader.finish(); !ok) return quarn::fail(ok.error());
  if (r.url.empty()) return quarn::fail("url is required");
  return r;
}

bool matches(const Registration &r, const std::string &repo, std::int64_t issue,
             const std::string &branch) {
  if (r.repo != repo) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  return (r.issue != 0 && r.issue == issue) || (!r.branch.empty() && r.branch == branch);
}

void replyText(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

} // namespace

int main(int argc, char **argv) {
  quarn::net::initHttpClient();
  int port = 0;
  if (argc > 2 && std::string(argv[1]) == "--port") {
    const std::string_view text = argv[2];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
      std::fprintf(stderr, "invalid --port %s\n", argv[2]);
      return 2;
    }
  }

  std::mutex mu;
  std::vector<Registration> registrations;
  httplib::Server server;

  server.Post("/register", [&](const httplib::Request &req, httplib::Response &res) {
    auto r = readRegistration(req.body);
    if (!r) return replyText(res, 400, r.error().message());
    std::lock_guard<std::mutex> lock(mu);
    registrations.push_back(*r);
    stderrLog().printf("relay: registered {}", req.body);
    replyText(res, 201, "registered");
  });
  server.Delete("/register", [&](const httplib::Request &req, httplib::Response &res) {
    auto r = readRegistration(req.body);
    if (!r) return replyText(res, 400, r.error().message());
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(registrations, [&](const Registration &x) {
      return x.repo == r->repo && x.issue == r->issue && x.branch == r->branch && x.url == r->url;
    });
    stderrLog().printf("relay: deregistered {}", req.body);
    replyText(res, 200, "deregistered");
  });
  server.Get("/registrations", [&](const httplib::Request &, httplib::Response &res) {
    quarn::Json list = quarn::Json::array();
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &r : registrations) {
      list.push_back({{"repo", r.repo}, {"issue", r.issue}, {"branch", r.branch}, {"url", r.url}});
    }
    res.set_content(quarn::writeJson(list) + "\n", "application/json");
  });
  server.Post("/emit", [&](const httplib::Request &req, httplib::Response &res) {
    auto event = quarn::parseJson(req.body);
    if (!event) return replyText(res, 400, "invalid JSON");
    std::string repo, branch;
    std::int64_t issue = 0;
    quarn::ObjectReader reader(*event);
    reader.field("repo", repo).field("issue", issue).field("branch", branch);
    if (!reader.finish()) return replyText(res, 400, "invalid JSON");
    std::vector<std::string> targets;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto &r : registrations) {
        if (matches(r, repo, issue, branch)) targets.push_back(r.url);
      }
    }
    quarn::Json delivered = quarn::Json::array();
    for (const auto &url : targets) {
      auto request = quarn::net::jsonPost(url, req.body);
      request.timeout = std::chrono::seconds(5);
      auto reply = quarn::net::defaultHttpClient().send(request);
      delivered.push_back({{"url", url},
                           {"status", reply ? reply->status : 0},
                           {"error", reply ? "" : reply.error().message()}});
    }
    stderrLog().printf("relay: event for {} sent to {} listener(s)", repo, targets.size());
    res.set_content(quarn::writeJson(delivered) + "\n", "application/json");
  });
  server.Post("/slot/free", [&](const httplib::Request &req, httplib::Response &res) {
    stderrLog().printf("dispatcher stand-in: free notice {}", req.body);
    res.status = 200;
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("relay listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
