// Deliveries through the relay over loopback, for bench/run: Forgejo-shaped
// issue comments, each signed with the webhook's secret and with an id of
// its own, posted to the relay's /forgejo over a few keep-alive
// connections, while listeners in this process (registered with the relay
// for the repository) count what they receive.
//
//   bench_relay --relay URL --secret S [--listeners N] [--kind working|hanging|refusing]
//               (--events N | --seconds S) [--connections C] [--rate R]
//               [--direct] [--idle-registrations N] [--keep]
//
//   --kind         working listeners answer 200 at once; hanging ones accept
//                  the connection and never answer; a refusing one is a
//                  port nobody listens on
//   --events       post this many deliveries; with working listeners, wait
//                  until every listener has every event
//   --seconds      post for this long instead
//   --rate         at most this many deliveries a second over all
//                  connections (0: as fast as the replies come)
//   --direct       no relay: post each relay event straight to every
//                  listener, one connection and one POST at a time per
//                  listener (what the relay does), for a yardstick
//   --idle-registrations
//                  register this many listeners of another repository
//                  first (no event is for them), and post nothing unless
//                  --events or --seconds is given
//   --keep         leave the registrations standing at the end
//
// Prints one line, times in microseconds (p50/p99: the reply times of the
// posts to /forgejo, or to the listeners with --direct; seconds: from the
// first post until every working listener had every event, else until the
// last reply; event_bytes: the relay event a listener gets):
//   RESULT events=<n> seconds=<s> rate=<n> p50_us=<n> p99_us=<n> received=<n>
//          failures=<n> event_bytes=<n>
// Each listener checks that every event comes once and, per connection of
// the driver, in the order it was posted; a miss counts as a failure. Exit
// status 1 when something failed, 2 for a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/hmac.hpp"
#include "core/unique_fd.hpp"
#include "net/http_server.hpp"
#include "slot/messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Kind { working, hanging, refusing };

struct Options {
  std::string relay;
  std::string secret;
  std::string repo = "zembrook/quarn";
  int listeners = 1;
  Kind kind = Kind::working;
  long events = 0;
  double seconds = 0;
  int connections = 4;
  double rate = 0;
  bool direct = false;
  long idleRegistrations = 0;
  bool keep = false;
};

// The issue numbers carry who posted an event and its place in that
// poster's sequence: (poster + 1) * kSequenceSpan + n.
constexpr long kSequenceSpan = 1'000'000;

long percentile(std::vector<long> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1));
  return values[at];
}

std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

// One keep-alive connection's worth of requests on one handle.
class Client {
public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // The reply's status, 0 when none came; its body in `body`.
  long send(const char *method, const std::string &url, const std::string &payload,
            const std::vector<std::string> &headers, std::string &body) {
    body.clear();
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
    for (const std::string &header : headers)
      list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    const CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    long status = 0;
    if (code == CURLE_OK) {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    } else {
      body = curl_easy_strerror(code);
    }
    return status;
  }

private:
  CURL *curl_;
};

// What one listener received: every event once, and each poster's events
// in their order.
class Tally {
public:
  void take(std::string_view body) {
    const auto at = body.find("\"issue\":");
    const long issue = at == std::string_view::npos ? 0 : std::atol(body.data() + at + 8);
    std::lock_guard<std::mutex> lock(mu_);
    ++received_;
    last_ = Clock::now();
    const long poster = issue / kSequenceSpan;
    const long n = issue % kSequenceSpan;
    auto [seen, fresh] = lastOf_.try_emplace(poster, n);
    if (poster == 0) {
      ++faults_;
    } else if (!fresh) {
      if (n <= seen->second) ++faults_;
      seen->second = std::max(seen->second, n);
    }
  }
  long received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  long faults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }
  Clock::time_point last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

private:
  mutable std::mutex mu_;
  long received_ = 0;
  long faults_ = 0; // an event out of order, seen twice, or unreadable
  Clock::time_point last_{};
  std::map<long, long> lastOf_;
};

// A listener in this process on 127.0.0.1: its URL and what it got.
class Listener {
public:
  virtual ~Listener() = default;
  virtual std::string url() const = 0;
  virtual const Tally *tally() const { return nullptr; }
};

class WorkingListener : public Listener {
public:
  WorkingListener() : server_(serverOptions()) {
    server_.route("/wakeup",
                  [this](const quarn::net::ServerRequest &req, quarn::net::ServerReply &reply) {
                    tally_.take(req.body);
                    reply.body = "ok";
                  });
    auto port = server_.start("127.0.0.1", 0);
    port_ = port ? *port : 0;
  }
  ~WorkingListener() override { server_.stop(); }
  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
  }
  const Tally *tally() const override { return &tally_; }
  bool started() const { return port_ != 0; }

private:
  static quarn::net::ServerOptions serverOptions() {
    quarn::net::ServerOptions options;
    options.handlers = quarn::net::HandlerThreads::eventLoop;
    return options;
  }
  Tally tally_;
  quarn::net::HttpServer server_;
  int port_ = 0;
};

// Accepts connections and keeps them, never answering.
class HangingListener : public Listener {
public:
  HangingListener() {
    fd_ = quarn::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&addr), size) != 0 ||
        ::listen(fd_.get(), 64) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { acceptAll(); });
  }
  ~HangingListener() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
  }
  bool started() const { return port_ != 0; }

private:
  void acceptAll() {
    while (!stop_) {
      pollfd polled{fd_.get(), POLLIN, 0};
      if (::poll(&polled, 1, 50) <= 0) continue;
      quarn::UniqueFd peer(::accept(fd_.get(), nullptr, nullptr));
      if (peer.valid()) held_.push_back(std::move(peer));
    }
  }
  quarn::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<quarn::UniqueFd> held_;
  std::thread thread_;
};

// A port that was bound a moment ago and is closed again: connections to it
// are refused.
class RefusingListener : public Listener {
public:
  RefusingListener() {
    quarn::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), size) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup";
  }

private:
  int port_ = 0;
};

std::string quoted(const std::string &text) { return "\"" + text + "\""; }

std::string registrationBody(const std::string &repo, long issue, const std::string &url) {
  std::string body = "{\"repo\":" + quoted(repo);
  if (issue != 0) body += ",\"issue\":" + std::to_string(issue);
  return body + ",\"url\":" + quoted(url) + "}";
}

// The title and comment of every event: a comment without /claude, as most
// are.
constexpr char kTitle[] = "Relay drops events when two listeners register the same URL";
constexpr char kComment[] =
    "I can reproduce this on main: registering the same listener URL twice and then emitting "
    "one event delivers it once, but after the first deregistration the relay forgets both "
    "registrations. Could the registration list be keyed by URL and repository together?";

// An issue comment as Forgejo writes it: indented, with the whole issue,
// comment, repository and sender (about 4 KiB).
std::string forgejoComment(const std::string &repo, long issue, long commentId) {
  const std::string number = std::to_string(issue);
  const std::string owner = repo.substr(0, repo.find('/'));
  const std::string name = repo.substr(repo.find('/') + 1);
  const std::string site = "https://forgejo.example.org/";
  const std::string user = R"({
      "id": 3,
      "login": "ada",
      "login_name": "",
      "source_id": 0,
      "full_name": "Ada Byron",
      "email": "ada@noreply.forgejo.example.org",
      "avatar_url": "https://forgejo.example.org/avatars/5f0b6c0a1d2e",
      "html_url": "https://forgejo.example.org/ada",
      "language": "",
      "is_admin": false,
      "last_login": "0001-01-01T00:00:00Z",
      "created": "2025-02-11T09:14:03Z",
      "restricted": false,
      "active": false,
      "prohibit_login": false,
      "location": "",
      "pronouns": "",
      "website": "",
      "description": "",
      "visibility": "public",
      "followers_count": 0,
      "following_count": 0,
      "starred_repos_count": 0,
      "username": "ada"
    })";
  return R"({
  "action": "created",
  "issue": {
    "id": )" +
         std::to_string(issue + 7000) +
         R"(,
    "url": ")" +
         site + "api/v1/repos/" + repo + "/issues/" + number + R"(",
    "html_url": ")" +
         site + repo + "/issues/" + number + R"(",
    "number": )" +
         number + R"(,
    "user": )" +
         user + R"(,
    "original_author": "",
    "original_author_id": 0,
    "title": ")" +
         kTitle + R"(",
    "body": "Registering one listener URL twice and deregistering once loses both.",
    "ref": "",
    "assets": [],
    "labels": [],
    "milestone": null,
    "assignee": null,
    "assignees": null,
    "state": "open",
    "is_locked": false,
    "comments": 3,
    "created_at": "2026-12-01T10:02:44Z",
    "updated_at": "2026-12-18T06:11:09Z",
    "closed_at": null,
    "due_date": null,
    "pull_request": null,
    "repository": {
      "id": 12,
      "name": ")" +
         name + R"(",
      "owner": ")" +
         owner + R"(",
      "full_name": ")" +
         repo + R"("
    },
    "pin_order": 0
  },
  "comment": {
    "id": )" +
         std::to_string(commentId) +
         R"(,
    "html_url": ")" +
         site + repo + "/issues/" + number + "#issuecomment-" + std::to_string(commentId) + R"(",
    "pull_request_url": "",
    "issue_url": ")" +
         site + repo + "/issues/" + number + R"(",
    "user": )" +
         user + R"(,
    "original_author": "",
    "original_author_id": 0,
    "body": ")" +
         kComment + R"(",
    "assets": [],
    "created_at": "2026-12-18T06:11:09Z",
    "updated_at": "2026-12-18T06:11:09Z"
  },
  "repository": {
    "id": 12,
    "owner": )" +
         user + R"(,
    "name": ")" +
         name + R"(",
    "full_name": ")" +
         repo + R"(",
    "description": "Agents in slots, a dispatcher and a relay",
    "empty": false,
    "private": false,
    "fork": false,
    "template": false,
    "parent": null,
    "mirror": false,
    "size": 5120,
    "language": "C++",
    "html_url": ")" +
         site + repo + R"(",
    "url": ")" +
         site + "api/v1/repos/" + repo + R"(",
    "ssh_url": "git@forgejo.example.org:)" +
         repo + R"(.git",
    "clone_url": ")" +
         site + repo + R"(.git",
    "website": "",
    "stars_count": 4,
    "forks_count": 0,
    "watchers_count": 3,
    "open_issues_count": 41,
    "open_pr_counter": 6,
    "release_counter": 0,
    "default_branch": "main",
    "archived": false,
    "created_at": "2025-02-11T09:20:41Z",
    "updated_at": "2026-12-18T06:11:09Z",
    "has_issues": true,
    "has_wiki": false,
    "has_pull_requests": true,
    "has_actions": true,
    "default_merge_style": "merge",
    "object_format_name": "sha1"
  },
  "sender": )" +
         user + R"(,
  "is_pull": false
})";
}

// The relay event a listener gets for that comment.
std::string relayEvent(const std::string &repo, long issue) {
  quarn::slot::wakeupEvent event{.event = "issue_comment",
                                 .repo = repo,
                                 .issue = issue,
                                 .title = kTitle,
                                 .user = "ada",
                                 .comment = kComment};
  return quarn::slot::wakeupEventJson(event).dump();
}

// The next delivery to post, shared by the posting threads.
struct Schedule {
  const Options &options;
  Clock::time_point start;
  std::atomic<long> next{0};

  // The index of the next delivery, or -1 when none is left; waits for its
  // turn under --rate.
  long take() {
    const long n = next++;
    if (options.events > 0 && n >= options.events) return -1;
    if (options.events == 0 &&
        Clock::now() >= start + std::chrono::duration<double>(options.seconds))
      return -1;
    if (options.rate > 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(n) / options.rate)));
    }
    return n;
  }
};

struct Posted {
  std::vector<long> replies; // microseconds
  long failures = 0;
  Clock::time_point lastReply{};
};

void complain(const char *what, long status, const std::string &body) {
  if (status == 0) {
    std::fprintf(stderr, "%s: %s\n", what, body.c_str());
  } else {
    std::fprintf(stderr, "%s: HTTP %ld %s\n", what, status, body.c_str());
  }
}

// One poster's deliveries to the relay, each on its reply before the next.
Posted postToRelay(const Options &options, Schedule &schedule, int poster,
                   const std::string &idPrefix) {
  Posted posted;
  Client client;
  std::string body;
  const std::string url = options.relay + "/forgejo";
  for (long sequence = 1;; ++sequence) {
    const long n = schedule.take();
    if (n < 0) break;
    const long issue = (poster + 1) * kSequenceSpan + sequence;
    const std::string payload = forgejoComment(options.repo, issue, 100000 + n);
    const std::string signature = quarn::hmacSha256Hex(options.secret, payload);
    const std::string id = idPrefix + std::to_string(n);
    const std::vector<std::string> headers = {"X-Forgejo-Delivery: " + id,
                                              "X-Forgejo-Event: issue_comment",
                                              "X-Forgejo-Event-Type: issue_comment",
                                              "X-Forgejo-Signature: " + signature,
                                              "X-Gitea-Delivery: " + id,
                                              "X-Gitea-Event: issue_comment",
                                              "X-Gitea-Event-Type: issue_comment",
                                              "X-Gitea-Signature: " + signature,
                                              "X-GitHub-Delivery: " + id,
                                              "X-GitHub-Event: issue_comment",
                                              "X-Hub-Signature-256: sha256=" + signature};
    const auto sent = Clock::now();
    const long status = client.send("POST", url, payload, headers, body);
    posted.lastReply = Clock::now();
    if (status != 200) {
      if (posted.failures++ < 3) complain("POST /forgejo", status, body);
      continue;
    }
    posted.replies.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(posted.lastReply - sent).count());
  }
  return posted;
}

// Every relay event straight to one listener, in order, one at a time.
Posted postDirect(const Options &options, const std::string &url, long events) {
  Posted posted;
  Client client;
  std::string body;
  for (long n = 1; n <= events; ++n) {
    const auto sent = Clock::now();
    const long status =
        client.send("POST", url, relayEvent(options.repo, kSequenceSpan + n), {}, body);
    posted.lastReply = Clock::now();
    if (status != 200) {
      if (posted.failures++ < 3) complain("POST to a listener", status, body);
      continue;
    }
    posted.replies.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(posted.lastReply - sent).count());
  }
  return posted;
}

// POST or DELETE /register for each body; the number that failed.
long registerAll(const Options &options, const char *method,
                 const std::vector<std::string> &bodies) {
  Client client;
  std::string reply;
  long failures = 0;
  for (const std::string &body : bodies) {
    const long status = client.send(method, options.relay + "/register", body, {}, reply);
    if (status < 200 || status >= 300) {
      if (failures++ < 3) complain(method, status, reply);
    }
  }
  return failures;
}

bool parseOptions(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--direct") {
      options.direct = true;
      continue;
    }
    if (flag == "--keep") {
      options.keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--relay") {
      options.relay = value;
    } else if (flag == "--secret") {
      options.secret = value;
    } else if (flag == "--listeners") {
      options.listeners = std::atoi(value.c_str());
    } else if (flag == "--kind") {
      if (value == "working") {
        options.kind = Kind::working;
      } else if (value == "hanging") {
        options.kind = Kind::hanging;
      } else if (value == "refusing") {
        options.kind = Kind::refusing;
      } else {
        return false;
      }
    } else if (flag == "--events") {
      options.events = std::atol(value.c_str());
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (flag == "--connections") {
      options.connections = std::atoi(value.c_str());
    } else if (flag == "--rate") {
      options.rate = std::atof(value.c_str());
    } else if (flag == "--idle-registrations") {
      options.idleRegistrations = std::atol(value.c_str());
    } else {
      return false;
    }
  }
  const bool posting = options.events > 0 || options.seconds > 0;
  if (options.direct) {
    return options.kind == Kind::working && options.events > 0 && options.listeners > 0;
  }
  return !options.relay.empty() && (!posting || !options.secret.empty()) &&
         (posting || options.idleRegistrations > 0) && options.listeners >= 0 &&
         options.connections > 0 && options.idleRegistrations >= 0 &&
         (options.events == 0 || options.seconds == 0);
}

std::vector<std::unique_ptr<Listener>> startListeners(const Options &options) {
  std::vector<std::unique_ptr<Listener>> listeners;
  for (int i = 0; i < options.listeners; ++i) {
    switch (options.kind) {
    case Kind::working: {
      auto listener = std::make_unique<WorkingListener>();
      if (!listener->started()) return {};
      listeners.push_back(std::move(listener));
      break;
    }
    case Kind::hanging: {
      auto listener = std::make_unique<HangingListener>();
      if (!listener->started()) return {};
      listeners.push_back(std::move(listener));
      break;
    }
    case Kind::refusing:
      listeners.push_back(std::make_unique<RefusingListener>());
      break;
    }
  }
  return listeners;
}

int run(const Options &options) {
  const auto listeners = startListeners(options);
  if (listeners.size() != static_cast<std::size_t>(options.listeners)) {
    std::fputs("could not start the listeners\n", stderr);
    return 1;
  }
  long failures = 0;
  std::vector<std::string> idle;
  for (long i = 1; i <= options.idleRegistrations; ++i)
    idle.push_back(registrationBody("bench/idle", i, "http://127.0.0.1:9/wakeup"));
  std::vector<std::string> registrations;
  for (const auto &listener : listeners)
    registrations.push_back(registrationBody(options.repo, 0, listener->url()));
  if (!options.direct) {
    failures += registerAll(options, "POST", idle);
    failures += registerAll(options, "POST", registrations);
  }

  std::vector<Posted> posted;
  const auto start = Clock::now();
  if (options.events > 0 || options.seconds > 0) {
    const int posters = options.direct ? options.listeners : options.connections;
    posted.resize(static_cast<std::size_t>(posters));
    Schedule schedule{.options = options, .start = start};
    const std::string idPrefix = "bench-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(start.time_since_epoch().count()) + "-";
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
      threads.emplace_back([&, p] {
        posted[static_cast<std::size_t>(p)] =
            options.direct
                ? postDirect(options, listeners[static_cast<std::size_t>(p)]->url(), options.events)
                : postToRelay(options, schedule, p, idPrefix);
      });
    }
    for (std::thread &thread : threads)
      thread.join();
  }

  std::vector<long> replies;
  Clock::time_point end = start;
  for (const Posted &p : posted) {
    replies.insert(replies.end(), p.replies.begin(), p.replies.end());
    failures += p.failures;
    end = std::max(end, p.lastReply);
  }
  const long events = options.direct ? options.events : static_cast<long>(replies.size());
  // Every working listener must get every event answered 200 (in --direct,
  // the ones it answered itself).
  long received = 0;
  if (options.kind == Kind::working && events > 0) {
    const auto deadline = Clock::now() + 60s;
    for (const auto &listener : listeners) {
      const Tally &tally = *listener->tally();
      while (tally.received() < events && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      if (tally.received() != events) {
        std::fprintf(stderr, "a listener received %ld of %ld events\n", tally.received(), events);
        ++failures;
      }
      if (tally.faults() > 0) {
        std::fprintf(stderr, "a listener saw %ld event(s) out of order or twice\n", tally.faults());
        failures += tally.faults();
      }
      received += tally.received();
      end = std::max(end, tally.last());
    }
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  if (!options.direct && !options.keep) {
    failures += registerAll(options, "DELETE", registrations);
    failures += registerAll(options, "DELETE", idle);
  }
  std::printf("RESULT events=%ld seconds=%.3f rate=%.0f p50_us=%ld p99_us=%ld received=%ld "
              "failures=%ld event_bytes=%zu\n",
              events, seconds, seconds > 0 ? static_cast<double>(events) / seconds : 0.0,
              percentile(replies, 50), percentile(replies, 99), received, failures,
              relayEvent(options.repo, kSequenceSpan + 1).size());
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs("usage: bench_relay --relay URL --secret S [--listeners N] "
               "[--kind working|hanging|refusing] (--events N | --seconds S) [--connections C] "
               "[--rate R] [--direct] [--idle-registrations N] [--keep]\n",
               stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN); // a listener's peer that went away is an error, not an end
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = run(options);
  curl_global_cleanup();
  return status;
}
