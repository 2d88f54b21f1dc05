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
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace {

const quarn::Logger &stderrLog() {
  // Built on first use; C++ makes that initialisation thread-safe, which matters because the
  // server runs handlers on several threads.
  static const quarn::Logger logger = quarn::Logger::toStream(std::cerr);
  return logger;
}

// An issue of 0 and an empty branch mean "not set"; with both unset the registration covers the
// whole repo.
struct Registration {
  std::string repo, branch, url;
  std::int64_t issue = 0;
};

// Serves both adding and removing, so a DELETE body needs its url as well.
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
  // Either one is enough: a registration for issue 42 and branch "fix" takes an event for issue 42
  // on "main", and one for issue 0 on "fix". The checks for unset fields keep a branch-only
  // registration from matching every event whose issue is 0.
  return (r.issue != 0 && r.issue == issue) || (!r.branch.empty() && r.branch == branch);
}

void replyText(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The registrations and what the relay does with them.
class RelayStandIn {
public:
  // The handlers capture this, so the object must outlive the server's use of them; main()
  // declares it before the server.
  void addRoutes(httplib::Server &server) {
    server.Post("/register", [this](const httplib::Request &req, httplib::Response &res) {
      addRegistration(req, res);
    });
    server.Delete("/register", [this](const httplib::Request &req, httplib::Response &res) {
      removeRegistration(req, res);
    });
    server.Get("/registrations", [this](const httplib::Request &, httplib::Response &res) {
      listRegistrations(res);
    });
    server.Post("/emit",
                [this](const httplib::Request &req, httplib::Response &res) { emit(req, res); });
    server.Post("/slot/free", [](const httplib::Request &req, httplib::Response &res) {
      stderrLog().printf("dispatcher stand-in: free notice {}", req.body);
      res.status = 200;
    });
  }

private:
  void addRegistration(const httplib::Request &req, httplib::Response &res) {
    auto r = readRegistration(req.body);
    if (!r) return replyText(res, 400, r.error().message());
    std::lock_guard<std::mutex> lock(mu_);
    // Duplicates are kept, so a listener registered twice gets each matching event twice.
    registrations_.push_back(*r);
    stderrLog().printf("relay: registered {}", req.body);
    replyText(res, 201, "registered");
  }

  void removeRegistration(const httplib::Request &req, httplib::Response &res) {
    auto r = readRegistration(req.body);
    if (!r) return replyText(res, 400, r.error().message());
    std::lock_guard<std::mutex> lock(mu_);
    // All four fields must be equal, and every equal copy goes. Removing something that was not
    // registered is answered with 200 too.
    std::erase_if(registrations_, [&](const Registration &x) {
      return x.repo == r->repo && x.issue == r->issue && x.branch == r->branch && x.url == r->url;
    });
    stderrLog().printf("relay: deregistered {}", req.body);
    replyText(res, 200, "deregistered");
  }

  void listRegistrations(httplib::Response &res) {
    quarn::Json list = quarn::Json::array();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &r : registrations_) {
      list.push_back({{"repo", r.repo}, {"issue", r.issue}, {"branch", r.branch}, {"url", r.url}});
    }
    res.set_content(quarn::writeJson(list) + "\n", "application/json");
  }

  // The listeners whose registration matches the event.
  std::vector<std::string> targetsOf(const std::string &repo, std::int64_t issue,
                                     const std::string &branch) {
    // Copies the urls so that emit() can post without holding the lock. Otherwise a slow listener
    // would block every registration, and one that registers from its own handler would wait on
    // the relay while the relay waits on it.
    std::vector<std::string> targets;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &r : registrations_) {
      if (matches(r, repo, issue, branch)) targets.push_back(r.url);
    }
    return targets;
  }

  // Sends the event on to every matching listener; answers with each
  // listener's status or error.
  void emit(const httplib::Request &req, httplib::Response &res) {
    auto event = quarn::parseJson(req.body);
    if (!event) return replyText(res, 400, "invalid JSON");
    std::string repo, branch;
    std::int64_t issue = 0;
    quarn::ObjectReader reader(*event);
    reader.field("repo", repo).field("issue", issue).field("branch", branch);
    if (!reader.finish()) return replyText(res, 400, "invalid JSON");
    // The parsed fields serve for matching and the log; listeners receive the request body
    // unchanged, with any further fields it has.
    const std::vector<std::string> targets = targetsOf(repo, issue, branch);
    quarn::Json delivered = quarn::Json::array();
    for (const auto &url : targets) {
      auto request = quarn::net::jsonPost(url, req.body);
      // Listeners are called one after another, so three that hang can delay the answer by about
      // fifteen seconds.
      request.timeout = std::chrono::seconds(5);
      auto reply = quarn::net::defaultHttpClient().send(request);
      // Status 0 means that no HTTP reply came, and error says why; a listener that answers 500
      // shows as 500 with an empty error. One failure doesn't stop the rest.
      delivered.push_back({{"url", url},
                           {"status", reply ? reply->status : 0},
                           {"error", reply ? "" : reply.error().message()}});
    }
    stderrLog().printf("relay: event for {} sent to {} listener(s)", repo, targets.size());
    res.set_content(quarn::writeJson(delivered) + "\n", "application/json");
  }

  std::mutex mu_; // guards registrations_
  std::vector<Registration> registrations_;
};

// --port N (0 or none: any free port); nullopt for a bad value.
std::optional<int> portOf(int argc, char **argv) {
  int port = 0;
  // Looks at the first argument only; anything else, or --port without a value, leaves the port at
  // 0.
  if (argc > 2 && std::string(argv[1]) == "--port") {
    const std::string_view text = argv[2];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character it can't use, so "80x" is caught by the end check.
    // "70000" and "-1" do fit an int and need the range check.
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
      std::fprintf(stderr, "invalid --port %s\n", argv[2]);
      return std::nullopt;
    }
  }
  return port;
}

} // namespace

int main(int argc, char **argv) {
  quarn::net::initHttpClient();
  const auto requestedPort = portOf(argc, argv);
  // Exit status 2 stands for a bad argument, 1 for a port that can't be bound.
  if (!requestedPort) return 2;
  int port = *requestedPort;

  RelayStandIn relay;
  httplib::Server server;
  server.set_tcp_nodelay(true); // kept connections answer without waiting for a delayed ACK
  relay.addRoutes(server);

  if (port == 0) {
    // Takes back the port the system chose, so the line printed below names the real one.
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("relay listening on http://127.0.0.1:%d\n", port);
  // Output to a pipe is buffered and the next call blocks while serving, so without the flush a
  // script waiting for this line would not see it.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
