// Who may command the agents: the policy from the flags, the permission asked
// of Forgejo and kept for a minute, and the one refusal per user and issue.
#include "engine/authors.hpp"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "core/quote.hpp"
#include "dispatcher/dispatcher_fixture.hpp"
#include "support/recording_server.hpp"
#include "support/scripted_http.hpp"

namespace quarn::dispatcher::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScriptedHttp;

constexpr char kBase[] = "https://forge.test";

// The user is put in unescaped, so this fits plain names such as "bob". Names that need escaping
// have their URLs written out in the test about endpoints.
std::string permissionURL(const std::string &user, const std::string &repo = "zembrook/quarn") {
  return std::string(kBase) + "/api/v1/repos/" + repo + "/collaborators/" + user + "/permission";
}

// Shaped like a fuller reply, with fields besides "permission". Replies with that one field work
// as well, as the table of verdicts further down shows.
std::string permissionReply(const std::string &word) {
  return R"({"permission":")" + word + R"(","role_name":")" + word + R"(","user":{"id":3}})";
}

// Goes through the flag parser, so the tests use policies as the command line would make them. A
// bad flag fails the test and yields a default policy, since a function that returns a value can't
// use ASSERT.
AuthorPolicy policyOf(std::vector<std::string> allow, const std::string &minPermission,
                      std::vector<std::string> ignore = {}) {
  auto policy = authorPolicyFromFlags(allow, minPermission, ignore);
  EXPECT_TRUE(policy) << policy.error().message();
  return policy ? *policy : AuthorPolicy{};
}

// A gate over a scripted Forgejo and a clock the test moves.
class Gate {
public:
  // The gate gets the address of http and a clock that reads now through this. A copy of the
  // object would still point at the old one's members, so tests build it in place.
  explicit Gate(AuthorPolicy policy)
      : gate(std::move(policy),
             forgejo::Api{.base = forgejo::apiBaseFromUrl(kBase),
                          .token = "s3cret",
                          .http = &http,
                          .rule = forgejo::kStrictStatusRule,
                          .timeout = 10s},
             [this] { return now; }) {}

  // Both this and the clock value are declared ahead of the gate and therefore outlive it.
  ScriptedHttp http;
  // Time stands still unless a test adds to it, which lets a minute pass without waiting.
  std::chrono::steady_clock::time_point now{};
  AuthorGate gate;
};

TEST(AuthorPolicyFlags, NamesSplitAtCommasAndOnlyTheFourThresholdsAreWords) {
  // The second value splits into " bob ", " carol" and two empty parts. Spaces are trimmed and
  // empty parts dropped, so the three values together give ada, bob and carol in that order.
  auto policy = authorPolicyFromFlags({"ada", " bob , carol,,", ""}, "write", {"quarn-bot,"});
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(policy->allowUsers, (std::vector<std::string>{"ada", "bob", "carol"}));
  EXPECT_EQ(policy->ignoreUsers, (std::vector<std::string>{"quarn-bot"}));
  EXPECT_EQ(policy->minPermission, Permission::write);
  EXPECT_TRUE(policy->filters());

  // The empty word is accepted too: it leaves minPermission unset, which means that no threshold
  // applies.
  struct Case {
    const char *word;
    std::optional<Permission> want; // nullopt: refused
  };
  const Case cases[] = {
      {"", std::nullopt},           {"read", Permission::read},   {"write", Permission::write},
      {"admin", Permission::admin}, {"owner", Permission::owner},
  };
  for (const Case &c : cases) {
    auto p = authorPolicyFromFlags({}, c.word, {});
    ASSERT_TRUE(p) << c.word;
    EXPECT_EQ(p->minPermission, c.want) << c.word;
  }
  // Unlike a user name, the word isn't trimmed and its case counts. "none" is refused as a
  // threshold, although Forgejo may report it as a user's permission.
  for (const char *bad : {"none", "Write", "maintain", " write"}) {
    auto p = authorPolicyFromFlags({}, bad, {});
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().message(), std::string("invalid --min-permission ") + quote(bad) +
                                       ": expected read, write, admin or owner");
  }

  // A list of blanks and commas holds no names, so this policy is the same as one with no flags.
  auto none = authorPolicyFromFlags({}, "", {" , "});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->filters());
  EXPECT_EQ(describeAuthorPolicy(*none), "dispatcher: /claude authors: anyone who can comment");
  EXPECT_EQ(describeAuthorPolicy(*policy),
            "dispatcher: /claude authors: allowed users=ada,bob,carol min permission=write "
            "ignored users=quarn-bot");
}

TEST(AuthorGate, WithoutAListOrAThresholdEveryoneIsAllowedAndForgejoIsNotAsked) {
  // Being on the ignore list doesn't change the verdict of check(): ignores() is a separate
  // question that the caller has to ask. With nothing to filter by, even an empty name passes.
  Gate g(policyOf({}, "", {"quarn-bot"}));
  for (const char *user : {"ada", "", "quarn-bot", "a b"}) {
    const AuthorCheck verdict = g.gate.check("zembrook/quarn", user);
    EXPECT_TRUE(verdict.allowed) << user;
    EXPECT_EQ(verdict.reason, "") << user;
  }
  EXPECT_TRUE(g.http.requests.empty());
}

TEST(AuthorGate, IgnoresTheListedAccountsWhateverTheirLetterCase) {
  Gate g(policyOf({}, "", {"quarn-bot", "Relay.Bot"}));
  EXPECT_TRUE(g.gate.ignores("quarn-bot"));
  EXPECT_TRUE(g.gate.ignores("QUARN-BOT"));
  EXPECT_TRUE(g.gate.ignores("relay.bot"));
  // Names are compared whole, so a longer name that starts with a listed one isn't ignored.
  EXPECT_FALSE(g.gate.ignores("quarn-bot2"));
  EXPECT_FALSE(g.gate.ignores(""));
  // A threshold alone puts nobody on the ignore list.
  EXPECT_FALSE(Gate(policyOf({}, "write")).gate.ignores("quarn-bot"));
}

TEST(AuthorGate, AListedUserOrEnoughPermissionIsAllowedAndEveryFailureIsNot) {
  struct Case {
    const char *user;
    int status;       // of the permission reply; 0: no reply at all
    const char *body; // of the permission reply
    bool allowed;
    const char *reason;
  };
  // With "write" as the threshold, write, admin and owner pass, while read and none fall short. An
  // HTTP error, a reply that can't be read and an unknown permission word all refuse the user, so
  // a failure can't let anyone in. The row with "<html>" leaves its reason empty, because the
  // wording of a JSON parse error isn't pinned.
  const Case cases[] = {
      {"ada", 0, "", true, ""}, // listed: Forgejo is not asked
      {"Ada", 0, "", true, ""},
      {"bob", 200, R"({"permission":"write"})", true, ""},
      {"erin", 200, R"({"permission":"admin"})", true, ""},
      {"olga", 200, R"({"permission":"owner"})", true, ""},
      {"carol", 200, R"({"permission":"read"})", false, "has read permission, needs write"},
      {"dan", 200, R"({"permission":"none"})", false, "has none permission, needs write"},
      {"fay", 500, R"({"message":"boom"})", false,
       R"(permission check: Forgejo returned HTTP 500: {"message":"boom"})"},
      {"gus", 404, R"({"message":"user does not exist"})", false,
       R"(permission check: Forgejo returned HTTP 404: {"message":"user does not exist"})"},
      {"hal", 403, R"({"message":"forbidden"})", false,
       R"(permission check: Forgejo returned HTTP 403: {"message":"forbidden"})"},
      {"ivy", 200, "<html>", false, ""},
      {"jon", 200, R"({"permission":"maintain"})", false,
       R"(permission check: unknown permission "maintain")"},
      {"kim", 200, R"({"permission":3})", false,
       "permission check: no permission in Forgejo's reply"},
      {"lou", 200, R"(["write"])", false, "permission check: no permission in Forgejo's reply"},
      {"max", 200, "{}", false, "permission check: no permission in Forgejo's reply"},
      {"", 0, "", false, "the event names no user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    // A new gate for each row, so that no kept answer or request count carries over.
    Gate g(policyOf({"ada"}, "write"));
    if (c.status != 0) g.http.answer(permissionURL(c.user), c.status, c.body);
    const AuthorCheck verdict = g.gate.check("zembrook/quarn", c.user);
    EXPECT_EQ(verdict.allowed, c.allowed);
    // An exact reason is compared when the row gives one. A refused row without one must at least
    // start with "permission check: ", and an allowed row without one isn't checked further.
    if (*c.reason != '\0') {
      EXPECT_EQ(verdict.reason, c.reason);
    } else if (!c.allowed) {
      EXPECT_TRUE(verdict.reason.starts_with("permission check: ")) << verdict.reason;
    }
    // Rows with status 0 must be decided without a request: a listed user, or an event that names
    // nobody.
    ASSERT_EQ(g.http.requests.size(), c.status != 0 ? 1u : 0u);
    if (c.status != 0) {
      const net::HttpRequest &asked = g.http.requests[0];
      EXPECT_EQ(asked.method, "GET");
      EXPECT_EQ(net::findHeader(asked.headers, "Authorization"), "token s3cret");
      EXPECT_EQ(asked.timeout, 10s);
    }
  }
}

TEST(AuthorGate, TheUserAndRepositoryCannotChangeWhichEndpointIsAsked) {
  struct Case {
    const char *repo;
    const char *user;
    const char *url; // "" when nothing is asked
    const char *reason;
  };
  // Slashes, spaces, "?" and "#" in a user name are percent-encoded, so the name stays one path
  // segment. Escaping can't help with "..", as dots are left as they are, so that name is refused
  // before anything is sent. A repository must be exactly an owner and a name, which rules out
  // "../admin" and "a/b/c".
  const Case cases[] = {
      {"zembrook/quarn", "a b/../x?y#", "/repos/zembrook/quarn/collaborators/a%20b%2F..%2Fx%3Fy%23",
       ""},
      {"zembrook/quarn", "ü\n", "/repos/zembrook/quarn/collaborators/%C3%BC%0A", ""},
      {"zembrook/quarn", "..", "", R"(permission check: invalid user name "..")"},
      {"../admin", "bob", "", R"(permission check: invalid repository "../admin")"},
      {"a/b/c", "bob", "", R"(permission check: invalid repository "a/b/c")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    Gate g(policyOf({}, "read"));
    const AuthorCheck verdict = g.gate.check(c.repo, c.user);
    // No reply is scripted, so the rows that do ask end refused as well. What counts for them is
    // the URL.
    EXPECT_FALSE(verdict.allowed);
    if (*c.url == '\0') {
      EXPECT_TRUE(g.http.requests.empty());
      EXPECT_EQ(verdict.reason, c.reason);
    } else {
      ASSERT_EQ(g.http.requests.size(), 1u);
      EXPECT_EQ(g.http.requests[0].url, std::string(kBase) + "/api/v1" + c.url + "/permission");
    }
  }
}

TEST(AuthorGate, OnlyAListMeansNoQuestionToForgejo) {
  // Without a threshold a permission would decide nothing, so a user who isn't listed is refused
  // straight away.
  Gate g(policyOf({"ada", "bob"}, ""));
  EXPECT_TRUE(g.gate.check("zembrook/quarn", "bob").allowed);
  const AuthorCheck verdict = g.gate.check("zembrook/quarn", "carol");
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.reason, "not an allowed user");
  EXPECT_TRUE(g.http.requests.empty());
}

TEST(AuthorGate, AnAnswerIsKeptPerRepositoryAndUserForAMinute) {
  Gate g(policyOf({}, "write"));
  // Three replies are scripted, for two users and two repositories, to show what an answer is kept
  // under.
  g.http.answer(permissionURL("bob"), 200, permissionReply("write"));
  g.http.answer(permissionURL("bob", "zembrook/other"), 200, permissionReply("read"));
  g.http.answer(permissionURL("carol"), 500, "down");

  EXPECT_TRUE(g.gate.check("zembrook/quarn", "bob").allowed);
  // One second short of the minute, so the answer still holds.
  g.now += 59s;
  EXPECT_TRUE(g.gate.check("zembrook/quarn", "BOB").allowed); // logins ignore letter case
  EXPECT_EQ(g.http.requests.size(), 1u);

  // Another repository is another question; a failure is kept like an answer.
  EXPECT_FALSE(g.gate.check("zembrook/other", "bob").allowed);
  EXPECT_FALSE(g.gate.check("zembrook/quarn", "carol").allowed);
  EXPECT_FALSE(g.gate.check("zembrook/quarn", "carol").allowed);
  // One request for bob in each of the two repositories and one for carol, whose second check used
  // the kept failure.
  EXPECT_EQ(g.http.requests.size(), 3u);

  // Sixty seconds after it was asked, bob's answer is asked again, and a
  // changed answer counts.
  g.now += 1s;
  g.http.answer(permissionURL("bob"), 200, permissionReply("read"));
  // The clock is now at 59 + 1 = 60 seconds. The minute runs from the request, so the check made
  // at 59 seconds didn't prolong it.
  const AuthorCheck verdict = g.gate.check("zembrook/quarn", "bob");
  EXPECT_FALSE(verdict.allowed);
  EXPECT_EQ(verdict.reason, "has read permission, needs write");
  EXPECT_EQ(g.http.requests.size(), 4u);
  // This answer was asked for at 59 seconds and is one second old, so it is still used and the
  // count stays at 4.
  EXPECT_FALSE(g.gate.check("zembrook/other", "bob").allowed);
  EXPECT_EQ(g.http.requests.size(), 4u);
}

// Answers every request with "write"; those about bob only once the test
// lets them.
class HeldForgejo final : public net::HttpClient {
public:
  // The request is counted and announced before it may block, so a test can see it while it is
  // held. Waiting gives up the mutex, which lets other requests, release() and requests() run
  // meanwhile. The wait checks released_, so neither a spurious wake-up nor a release that came
  // first can leave it stuck or let it go early.
  Result<net::HttpResponse> send(const net::HttpRequest &request) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++requests_;
    changed_.notify_all();
    // With a slash on both sides, this matches bob as a whole path segment.
    if (request.url.find("/bob/") != std::string::npos) {
      changed_.wait(lock, [&] { return released_; });
    }
    return net::HttpResponse{200, {}, permissionReply("write")};
  }
  // Returns true at once if a request has already arrived, and false when the time runs out.
  bool waitForRequest(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_ > 0; });
  }
  // The flag stays set, so requests about bob that come later aren't held.
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

private:
  // Guards both requests_ and released_, which the callers' threads and the test's own thread use.
  std::mutex mu_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool released_ = false;
};

TEST(AuthorGate, CallersAskingTheSameMeanwhileShareTheOneRequestInFlight) {
  HeldForgejo forgejo;
  // No clock is passed, so this gate runs on its default one.
  AuthorGate gate(policyOf({}, "write"), forgejo::Api{.base = "https://forge.test/api/v1",
                                                      .token = "t",
                                                      .http = &forgejo,
                                                      .rule = forgejo::kStrictStatusRule,
                                                      .timeout = 10s});
  std::vector<std::thread> callers;
  // Atomic because the callers' threads add to it at the same time.
  std::atomic<int> allowed = 0;
  auto ask = [&] { allowed += gate.check("zembrook/quarn", "bob").allowed ? 1 : 0; };
  callers.emplace_back(ask);
  // Waits until the first caller's request has reached the server and is held there, so that the
  // callers started next come while it is open.
  ASSERT_TRUE(forgejo.waitForRequest(10s));
  // Whether these find the request in flight or its kept answer, none asks.
  for (int i = 0; i < 7; ++i)
    callers.emplace_back(ask);
  // The gate's lock is not held across bob's request: carol is asked about
  // and answered meanwhile.
  EXPECT_TRUE(gate.check("zembrook/quarn", "carol").allowed);
  // Has to come before the joins, which would otherwise wait for callers that are still held.
  forgejo.release();
  for (auto &caller : callers)
    caller.join();
  // The first caller and the seven after it all get the shared answer.
  EXPECT_EQ(allowed, 8);
  // One request about bob for the eight callers, and one about carol.
  EXPECT_EQ(forgejo.requests(), 2);
}

TEST(AuthorGate, ManyNamesCannotGrowTheKeptAnswersWithoutBound) {
  // The loop below runs to the limit inclusive, which makes one answer more than can be kept and
  // forces one out.
  Gate g(policyOf({}, "write"));
  // Unknown users: 404, kept as failures.
  for (std::size_t i = 0; i <= kMaxPermissionAnswers; ++i) {
    (void)g.gate.check("zembrook/quarn", "user" + std::to_string(i));
    // Moving the clock between checks gives each answer an age of its own, so it is clear which
    // one is oldest.
    g.now += 1ms;
  }
  const std::size_t asked = g.http.requests.size();
  // The names differ, so each one cost a request.
  EXPECT_EQ(asked, kMaxPermissionAnswers + 1);
  // The newest answer is still kept; the oldest made room and is asked anew.
  (void)g.gate.check("zembrook/quarn", "user" + std::to_string(kMaxPermissionAnswers));
  EXPECT_EQ(g.http.requests.size(), asked);
  (void)g.gate.check("zembrook/quarn", "user0");
  // Asking about user0 again costs one more request, which shows that it was the answer dropped.
  EXPECT_EQ(g.http.requests.size(), asked + 1);
}

TEST(AuthorGate, RefusalCommentsNameTheRealThreshold) {
  // With a threshold set, the comment names it even though the policy also has a list of users.
  // Only the empty word, where the list stands alone, gives the other sentence.
  const std::pair<const char *, const char *> cases[] = {
      {"read", "@eve, only people with read access to this repository can hand work to the "
               "agents."},
      {"write", "@eve, only people with write access to this repository can hand work to the "
                "agents."},
      {"admin", "@eve, only people with admin access to this repository can hand work to the "
                "agents."},
      {"owner", "@eve, only people with owner access to this repository can hand work to the "
                "agents."},
      {"", "@eve, only the allowed users can hand work to the agents."},
  };
  for (const auto &[word, text] : cases) {
    Gate g(policyOf({"ada"}, word));
    EXPECT_EQ(g.gate.refusalComment("eve"), text) << word;
  }
}

class AdmitTest : public ::testing::Test {
protected:
  // ada passes by the list, while carol and dan have permissions below write. Any other name, or
  // another repository, has no scripted reply and gets a 404.
  AdmitTest() : g_(policyOf({"ada"}, "write")) {
    g_.http.answer(permissionURL("carol"), 200, permissionReply("read"));
    g_.http.answer(permissionURL("dan"), 200, permissionReply("none"));
  }
  // Builds a comment event and then sets its user, so a test can vary the issue, user, text and
  // repository one at a time.
  bool admit(std::int64_t issue, const std::string &user, std::string comment = "/claude go",
             const std::string &repo = "zembrook/quarn") {
    slot::wakeupEvent evt = commentEvent(issue, std::move(comment), repo);
    evt.user = user;
    return g_.gate.admit(evt, commenter_, log_.logger());
  }

  Gate g_;
  RecordingCommenter commenter_;
  RecordingLog log_;
};

TEST_F(AdmitTest, AnAllowedUserPassesSilently) {
  EXPECT_TRUE(admit(7, "ada"));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(commenter_.comments().empty());
}

TEST_F(AdmitTest, ARefusedUserIsToldOncePerIssueAndEveryAttemptIsLogged) {
  // Six attempts give six log lines but four comments. The second and third repeat carol on issue
  // 7, once with another command and once with another spelling of the name. The last three change
  // the issue, the user or the repository, and each of those earns a comment of its own.
  EXPECT_FALSE(admit(7, "carol"));
  EXPECT_FALSE(admit(7, "carol", "/claude stop"));
  EXPECT_FALSE(admit(7, "Carol"));
  EXPECT_FALSE(admit(8, "carol"));
  EXPECT_FALSE(admit(7, "dan"));
  EXPECT_FALSE(admit(7, "carol", "/claude go", "zembrook/other"));

  // The line leaves out the text of the command, so "/claude go" and "/claude stop" log the same.
  const std::string carol7 =
      "dispatcher: ignoring /claude from \"carol\" on issue=7 repo=zembrook/quarn: has read "
      "permission, needs write";
  // The log keeps the name as the event spelled it, so "Carol" appears here although she counts as
  // the same user.
  const std::vector<std::string> wantLines = {
      carol7,
      carol7,
      "dispatcher: ignoring /claude from \"Carol\" on issue=7 repo=zembrook/quarn: has read "
      "permission, needs write",
      "dispatcher: ignoring /claude from \"carol\" on issue=8 repo=zembrook/quarn: has read "
      "permission, needs write",
      "dispatcher: ignoring /claude from \"dan\" on issue=7 repo=zembrook/quarn: has none "
      "permission, needs write",
      "dispatcher: ignoring /claude from \"carol\" on issue=7 repo=zembrook/other: permission "
      "check: Forgejo returned HTTP 404: " +
          std::string(quarn::testing::kNotFoundBody),
  };
  EXPECT_EQ(log_.lines(), wantLines);
  const std::string told =
      ", only people with write access to this repository can hand work to the agents.";
  // In zembrook/other the check itself failed with a 404, yet the comment still names the write
  // threshold. The actual cause appears in the log alone.
  const std::vector<PostedComment> wantComments = {
      {"zembrook/quarn", 7, "@carol" + told},
      {"zembrook/quarn", 8, "@carol" + told},
      {"zembrook/quarn", 7, "@dan" + told},
      {"zembrook/other", 7, "@carol" + told},
  };
  EXPECT_EQ(commenter_.comments(), wantComments);
  // carol and dan on zembrook/quarn, carol on zembrook/other.
  EXPECT_EQ(g_.http.requests.size(), 3u);
}

TEST_F(AdmitTest, AFailedRefusalIsLoggedAndNotRepeated) {
  // A failing commenter still records the attempt, which is what the count below relies on.
  commenter_.setFailing(true);
  EXPECT_FALSE(admit(7, "carol"));
  EXPECT_FALSE(admit(7, "carol"));
  // The user counts as told once posting was tried, so a server that keeps failing isn't sent the
  // same comment for every attempt.
  EXPECT_EQ(commenter_.comments().size(), 1u);
  const auto lines = log_.lines();
  // The lines are the first refusal, the failed post and the second refusal, so index 1 is the one
  // about posting.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "dispatcher: post refusal comment failed: Forgejo returned HTTP 500: down");
}

TEST_F(AdmitTest, ANameThatIsNoLoginIsRefusedWithoutAComment) {
  EXPECT_FALSE(admit(7, ""));
  // This name would put a link and a mention into a comment. It is still asked about, in escaped
  // form, and refused by the 404. The log quotes it, so its line break shows as \n and the entry
  // stays on one line.
  EXPECT_FALSE(admit(7, "[x](https://evil.example) @everyone\n"));
  const std::vector<std::string> want = {
      "dispatcher: ignoring /claude from \"\" on issue=7 repo=zembrook/quarn: the event names no "
      "user",
      "dispatcher: ignoring /claude from \"[x](https://evil.example) @everyone\\n\" on issue=7 "
      "repo=zembrook/quarn: permission check: Forgejo returned HTTP 404: " +
          std::string(quarn::testing::kNotFoundBody),
  };
  EXPECT_EQ(log_.lines(), want);
  // Both attempts are logged, but nothing is posted in reply to either.
  EXPECT_TRUE(commenter_.comments().empty());
}

TEST(AuthorGateRefusals, AFloodFromManyNamesKeepsABoundedMemoryOfWhoWasTold) {
  // A list without a threshold refuses without asking Forgejo, so this test is about the memory of
  // refusals and not about kept answers.
  Gate g(policyOf({"ada"}, ""));
  RecordingCommenter commenter;
  // Throws the log lines away, since thousands of refusals or a handful make no difference to this
  // test.
  const Logger quiet([](std::string_view) {});
  auto refuse = [&](std::size_t n) {
    slot::wakeupEvent evt = commentEvent(7, "/claude go");
    evt.user = "user" + std::to_string(n);
    EXPECT_FALSE(g.gate.admit(evt, commenter, quiet));
  };
  // Goes one past the limit, so the first user has to be forgotten.
  for (std::size_t i = 0; i <= kMaxRefusalsRemembered; ++i)
    refuse(i);
  ASSERT_EQ(commenter.comments().size(), kMaxRefusalsRemembered + 1);
  // The newest is still remembered; the oldest was let go to make room.
  refuse(kMaxRefusalsRemembered);
  // Refusing the last user again adds no comment.
  EXPECT_EQ(commenter.comments().size(), kMaxRefusalsRemembered + 1);
  refuse(0);
  // The first user is told a second time. The price of the bound is a repeated comment, not a
  // missing refusal.
  EXPECT_EQ(commenter.comments().size(), kMaxRefusalsRemembered + 2);
}

// Uses the default HTTP client against a real server on the loopback address, where the tests
// above script the replies, so the request is checked as it arrives.
TEST(AuthorGateForgejo, AsksTheLoopbackForgejoWithTheToken) {
  quarn::testing::RecordingServer forgejo;
  // The dot in "bob.k" needs no escaping, so the path is the plain name.
  forgejo.reply("/api/v1/repos/zembrook/quarn/collaborators/bob.k/permission",
                {.status = 200, .body = permissionReply("admin")});
  // Any path without a reply of its own gets this 404, which is how "nobody" becomes an unknown
  // user.
  forgejo.setDefaultReply({.status = 404, .body = R"({"message":"user does not exist"})"});
  ASSERT_TRUE(forgejo.start());
  AuthorGate gate(policyOf({}, "write"),
                  forgejo::Api{.base = forgejo::apiBaseFromUrl(forgejo.url()),
                               .token = "s3cret",
                               .http = &net::defaultHttpClient(),
                               .rule = forgejo::kStrictStatusRule,
                               .timeout = 10s});
  EXPECT_TRUE(gate.check("zembrook/quarn", "bob.k").allowed);
  const AuthorCheck unknown = gate.check("zembrook/quarn", "nobody");
  EXPECT_FALSE(unknown.allowed);
  EXPECT_EQ(unknown.reason,
            R"(permission check: Forgejo returned HTTP 404: {"message":"user does not exist"})");
  const auto requests = forgejo.requests();
  // One request for each of the two names, asserted before the first is read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Authorization"), "token s3cret");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

} // namespace
} // namespace quarn::dispatcher::testing
