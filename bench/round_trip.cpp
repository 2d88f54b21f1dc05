// The dispatch round trip over loopback, for bench/run: a relay event with a
// `/claude <intent>` comment posted to the dispatcher's /wakeup (which checks
// the slot's identity, wakes the slot and comments on Forgejo before it
// answers), then the slot's free notice to /slot/free. Repeated with a new
// issue number each round for a bounded time, one round after another.
//
//   bench_round_trip --dispatcher URL --slot NAME [--seconds S] [--first-issue N]
//                    [--repo owner/name] [--forgejo-url URL --forgejo-token T]
//
// Prints one line, times in microseconds:
//   RESULT rounds=<n> seconds=<s> p50_us=<n> p99_us=<n> failures=<n>
// Afterwards the dispatcher's queue must be empty and, with --forgejo-url,
// the last issue must carry the slot's pick-up comment; exit status 1 when a
// round or a check failed, 2 for a usage error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace {

struct Options {
  std::string dispatcher;
  std::string slot;
  std::string repo = "zembrook/quarn";
  std::string forgejoUrl;
  std::string forgejoToken;
  double seconds = 5;
  long firstIssue = 1000;
};

struct Reply {
  long status = 0; // 0: no reply
  std::string body;
  std::string error;
};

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

  Reply send(const std::string &url, const std::string *postBody,
             const std::string &authorization = {}) {
    Reply reply;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!authorization.empty()) headers = curl_slist_append(headers, authorization.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    if (postBody != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, postBody->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    }
    const CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      reply.error = curl_easy_strerror(code);
      return reply;
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

private:
  CURL *curl_;
};

bool parseOptions(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--dispatcher") {
      options.dispatcher = value;
    } else if (flag == "--slot") {
      options.slot = value;
    } else if (flag == "--repo") {
      options.repo = value;
    } else if (flag == "--forgejo-url") {
      options.forgejoUrl = value;
    } else if (flag == "--forgejo-token") {
      options.forgejoToken = value;
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (flag == "--first-issue") {
      options.firstIssue = std::atol(value.c_str());
    } else {
      return false;
    }
  }
  return !options.dispatcher.empty() && !options.slot.empty() && options.seconds > 0 &&
         options.firstIssue > 0;
}

std::string commentEvent(const Options &options, long issue) {
  return R"({"event":"issue_comment","repo":")" + options.repo + R"(","issue":)" +
         std::to_string(issue) +
         R"(,"title":"Relay drops events under load","user":"ada",)"
         R"("comment":"/claude find out why the relay drops events"})";
}

long percentile(std::vector<long> sorted, double p) {
  if (sorted.empty()) return 0;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

bool ok(const Reply &reply, const char *what, long issue) {
  if (reply.status == 200) return true;
  if (reply.status == 0) {
    std::fprintf(stderr, "round for #%ld: %s: %s\n", issue, what, reply.error.c_str());
  } else {
    std::fprintf(stderr, "round for #%ld: %s: HTTP %ld %s\n", issue, what, reply.status,
                 reply.body.c_str());
  }
  return false;
}

// What the dispatcher and Forgejo show after the last round.
int checkAfterwards(Client &client, const Options &options, long lastIssue) {
  int problems = 0;
  const Reply queue = client.send(options.dispatcher + "/queue", nullptr);
  if (queue.status != 200 || queue.body != "[]\n") {
    std::fprintf(stderr, "the dispatcher's queue is not empty: %s\n", queue.body.c_str());
    ++problems;
  }
  if (options.forgejoUrl.empty() || lastIssue < options.firstIssue) return problems;
  const Reply comments = client.send(options.forgejoUrl + "/api/v1/repos/" + options.repo +
                                         "/issues/" + std::to_string(lastIssue) + "/comments",
                                     nullptr, "Authorization: token " + options.forgejoToken);
  const std::string pickedUp = "Picked up by **" + options.slot + "**";
  if (comments.status != 200 || comments.body.find(pickedUp) == std::string::npos) {
    std::fprintf(stderr, "no pick-up comment on #%ld: HTTP %ld %s\n", lastIssue, comments.status,
                 comments.body.c_str());
    ++problems;
  }
  return problems;
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs("usage: bench_round_trip --dispatcher URL --slot NAME [--seconds S] "
               "[--first-issue N] [--repo owner/name] [--forgejo-url URL --forgejo-token T]\n",
               stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int failures = 0;
  {
    Client client;
    const std::string freeNotice = R"({"slot":")" + options.slot + R"("})";
    std::vector<long> rounds;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(options.seconds);
    long issue = options.firstIssue;
    while (Clock::now() < end && failures < 10) {
      const std::string event = commentEvent(options, issue);
      const auto roundStart = Clock::now();
      const bool dispatched =
          ok(client.send(options.dispatcher + "/wakeup", &event), "/wakeup", issue);
      const bool freed =
          ok(client.send(options.dispatcher + "/slot/free", &freeNotice), "/slot/free", issue);
      const auto roundEnd = Clock::now();
      if (dispatched && freed) {
        rounds.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(roundEnd - roundStart).count());
      } else {
        ++failures;
      }
      ++issue;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    failures += checkAfterwards(client, options, issue - 1);
    std::printf("RESULT rounds=%zu seconds=%.3f p50_us=%ld p99_us=%ld failures=%d\n", rounds.size(),
                elapsed, percentile(rounds, 50), percentile(rounds, 99), failures);
  }
  curl_global_cleanup();
  return failures == 0 ? 0 : 1;
}
