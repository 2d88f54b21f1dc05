/*
 * Runs a whole relay in process and checks what it answers, what it sends and what it asks its
 * journal to keep. A test signs a body and hands it to takeDelivery, whose answer is checked
 * directly; the posts to listeners follow in their own time, so they are awaited with waitFor and
 * then compared. The fixture's listeners and journal take the place of the network and the disk,
 * guard their records with a mutex, and can be told to fail. Saved state is restored before start,
 * while registering and delivering come after it.
 */
#include "relayd/relay.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hmac.hpp"

namespace quarn::relayd {
namespace relay_test {
namespace {

using namespace std::chrono_literals;

// The condition is tried before the clock is looked at, so it runs at least once however small the
// limit. A false return means that the limit passed; wrap the call in ASSERT_TRUE where later
// lines index into the result.
template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr char kSecret[] = "webhook-secret";

// Listeners in process: what each URL took, in order; URLs in `failing`
// refuse every post.
class Listeners {
public:
  // The function returned captures this, so the Listeners object has to outlive the relay that
  // posts through it. In the fixture it is a member, while the tests hold the relay in a local
  // variable.
  Sender sender() {
    return {.post = [this](const std::string &url, const std::string &body) -> Result<void> {
      std::lock_guard<std::mutex> lock(mu_);
      if (failing_.contains(url)) return quarn::fail("listener returned HTTP 503: down");
      // parse throws on a body that is not JSON, so only well-formed posts are recorded.
      got_[url].push_back(nlohmann::json::parse(body));
      return {};
    }};
  }
  void refuse(const std::string &url) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_.insert(url);
  }
  std::vector<nlohmann::json> got(const std::string &url) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = got_.find(url);
    return found == got_.end() ? std::vector<nlohmann::json>{} : found->second;
  }

private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> got_;
  std::set<std::string> failing_;
};

// Records what the relay asks to keep; fails every call while `broken`.
class RecordingJournal : public RelayJournal {
public:
  Result<void> recordDelivery(const std::string &deliveryId, WallClock::time_point,
                              const QueuedEvent &event,
                              const std::vector<Registration> &takenBy) override {
    std::lock_guard<std::mutex> lock(mu);
    if (broken) return fail("disk I/O error");
    log.push_back(fmt::format("delivery {} event {} for {}", deliveryId, event.id, takenBy.size()));
    return {};
  }
  Result<void> addRegistration(const Registration &r) override {
    std::lock_guard<std::mutex> lock(mu);
    if (broken) return fail("disk I/O error");
    log.push_back("add " + r.url);
    return {};
  }
  Result<void> removeRegistration(const Registration &r) override {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back("remove " + r.url);
    return {};
  }
  Result<void> eventDone(const Registration &r, std::uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu);
    // Kept apart from log because finished posts come in at their own pace; mixed in, they would
    // make the exact comparison of log depend on timing.
    done.push_back(fmt::format("{} {}", r.url, id));
    return {};
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
  std::vector<std::string> doneEntries() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }

  std::mutex mu;
  bool broken = false;
  std::vector<std::string> log;
  std::vector<std::string> done;
};

// The output is indented, so the signature has to be checked over the bytes as sent; parsing the
// body and writing it compactly would give another HMAC.
std::string comment(int issue, const std::string &text, const std::string &repo = "o/r") {
  return nlohmann::json{{"action", "created"},
                        {"issue", {{"number", issue}, {"title", "T"}}},
                        {"comment", {{"body", text}, {"user", {{"login", "ann"}}}}},
                        {"repository", {{"full_name", repo}}},
                        {"sender", {{"login", "ann"}}}}
      .dump(2);
}

net::Headers signedHeaders(const std::string &body, const std::string &id,
                           const std::string &event = "issue_comment",
                           const std::string &secret = kSecret) {
  net::Headers h{{"X-Forgejo-Event", event}, {"X-Forgejo-Delivery", id}};
  // An empty secret leaves the signature header out altogether, which is a different case from
  // sending a wrong one.
  if (!secret.empty()) h.emplace_back("X-Forgejo-Signature", hmacSha256Hex(secret, body));
  h.emplace_back("Content-Type", "application/json");
  return h;
}

std::string registration(const std::string &url, int issue = 0, const std::string &repo = "o/r") {
  nlohmann::json r{{"repo", repo}, {"url", url}};
  if (issue != 0) r["issue"] = issue;
  return r.dump();
}

struct RelayTest : ::testing::Test {
  Listeners listeners;
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::vector<std::string> lines;
  std::mutex linesMu;

  std::shared_ptr<Relay> make(DeliveryOptions delivery = {}) {
    // signedHeaders signs with kSecret, the second in this list, so deliveries pass only if the
    // relay tries more than the first secret.
    auto relay = Relay::create({.secrets = {"old", kSecret}, .delivery = delivery, .version = "v1"},
                               {.sender = listeners.sender(),
                                .journal = journal,
                                .log = Logger([this](std::string_view line) {
                                  std::lock_guard<std::mutex> lock(linesMu);
                                  lines.emplace_back(line);
                                })});
    // Started here, so a test that has state to restore creates its relay itself.
    relay->start();
    return relay;
  }
  Outcome deliver(Relay &relay, const std::string &body, const std::string &id) {
    return relay.takeDelivery(signedHeaders(body, id), body);
  }
};

TEST_F(RelayTest, DeliversEachEventToTheRegistrationsThatTakeItInOrder) {
  auto relay = make();
  // The first listener takes whatever comes from o/r, the second only issue 2 and the third only
  // another repository, so the three deliveries should give them three, one and no posts.
  ASSERT_EQ(relay->registerListener(registration("http://a/wakeup")).status, 201);
  ASSERT_EQ(relay->registerListener(registration("http://b/wakeup", 2)).status, 201);
  ASSERT_EQ(relay->registerListener(registration("http://c/wakeup", 0, "o/other")).status, 201);

  for (int i = 1; i <= 3; ++i) {
    const Outcome outcome =
        deliver(*relay, comment(i % 2 == 0 ? 2 : 1, fmt::format("c{}", i)), fmt::format("d{}", i));
    EXPECT_EQ(outcome.status, 200) << outcome.text;
  }
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://a/wakeup").size() == 3; }));
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://b/wakeup").size() == 1; }));
  const auto a = listeners.got("http://a/wakeup");
  // Parsed JSON objects keep their keys sorted, so the dump starts with comment whatever order the
  // relay wrote. There is no branch, as the event has none.
  EXPECT_EQ(a[0].dump(), R"({"comment":"c1","event":"issue_comment","issue":1,"repo":"o/r",)"
                         R"("title":"T","user":"ann"})");
  EXPECT_EQ(a[1]["comment"], "c2");
  EXPECT_EQ(a[2]["comment"], "c3");
  EXPECT_EQ(listeners.got("http://b/wakeup")[0]["comment"], "c2");
  EXPECT_TRUE(listeners.got("http://c/wakeup").empty());

  // Each event was kept before the answer, with who takes it, and each
  // delivered one is let go by its number.
  EXPECT_EQ(journal->entries(),
            (std::vector<std::string>{"add http://a/wakeup", "add http://b/wakeup",
                                      "add http://c/wakeup", "delivery d1 event 1 for 1",
                                      "delivery d2 event 2 for 2", "delivery d3 event 3 for 1"}));
  ASSERT_TRUE(waitFor([&] { return journal->doneEntries().size() == 4; }));
}

TEST_F(RelayTest, AnswersEachKindOfDeliveryAsItShould) {
  auto relay = make();
  ASSERT_EQ(relay->registerListener(registration("http://a/wakeup")).status, 201);
  const std::string body = comment(1, "hello");
  const net::Headers badSignature = signedHeaders(body, "x1", "issue_comment", "wrong");
  const net::Headers noSignature = signedHeaders(body, "x2", "issue_comment", "");
  const std::string opened = R"({"action":"opened","number":1})";
  const std::string noIssue = R"({"action":"created","repository":{"full_name":"o/r"}})";

  struct Case {
    const char *name;
    net::Headers headers;
    std::string body;
    int status;
    std::string text;
    DeliveryOutcome outcome;
  };
  // Order matters for the last two: they carry the same id, and the second is a duplicate only
  // because the first was accepted. The re-indented body has two more blanks before its closing
  // brace, so it is the same JSON in other bytes and its signature no longer fits.
  const std::vector<Case> cases = {
      {"bad signature", badSignature, body, 401, "invalid signature",
       DeliveryOutcome::invalidSignature},
      {"no signature", noSignature, body, 401, "invalid signature",
       DeliveryOutcome::invalidSignature},
      {"re-indented after signing", signedHeaders(body, "x3"),
       comment(1, "hello").substr(0, body.size() - 1) + "  }", 401, "invalid signature",
       DeliveryOutcome::invalidSignature},
      {"pull request opened", signedHeaders(opened, "x4", "pull_request"), opened, 200,
       "ignored: pull_request opened", DeliveryOutcome::ignored},
      {"unknown event", signedHeaders(opened, "x5", "push"), opened, 200, "ignored: event push",
       DeliveryOutcome::ignored},
      {"member missing", signedHeaders(noIssue, "x6"), noIssue, 400, "missing member issue.number",
       DeliveryOutcome::badRequest},
      {"not JSON", signedHeaders("{", "x7"), "{", 400, "", DeliveryOutcome::badRequest},
      {"taken", signedHeaders(body, "x8"), body, 200, "queued for 1 listener(s)",
       DeliveryOutcome::accepted},
      {"the same id again", signedHeaders(body, "x8"), body, 200, "duplicate delivery",
       DeliveryOutcome::duplicate},
  };
  for (const Case &c : cases) {
    const Outcome got = relay->takeDelivery(c.headers, c.body);
    EXPECT_EQ(got.status, c.status) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(got.text, c.text) << c.name;
    }
    const RelayStatus status = relay->status();
    // The newest delivery stands first, and refused ones are listed as well.
    ASSERT_FALSE(status.deliveries.empty());
    EXPECT_EQ(status.deliveries.front().outcome, c.outcome) << c.name;
  }
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://a/wakeup").size() == 1; }));
  const RelayCounters counters = relay->status().counters;
  // The nine cases split into 3 invalid signatures, 2 ignored, 2 bad requests, 1 accepted and 1
  // duplicate, so each of them lands in exactly one counter besides received.
  EXPECT_EQ(counters.received, cases.size());
  EXPECT_EQ(counters.invalidSignatures, 3U);
  EXPECT_EQ(counters.ignored, 2U);
  EXPECT_EQ(counters.badRequests, 2U);
  EXPECT_EQ(counters.accepted, 1U);
  EXPECT_EQ(counters.duplicates, 1U);
  const std::string metrics = relay->metricsText();
  // The line break after the number is part of the search, so a count of 30 would not pass for 3.
  EXPECT_NE(metrics.find("quarn_relay_signature_failures_total 3\n"), std::string::npos);
  EXPECT_NE(
      metrics.find(
          R"(quarn_relay_deliveries_received_total{event="issue_comment",outcome="accepted"} 1)"),
      std::string::npos);
  EXPECT_NE(metrics.find("quarn_relay_duplicates_total 1\n"), std::string::npos);
  std::lock_guard<std::mutex> lock(linesMu);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.find(R"(relay: invalid signature on delivery "x1" ("issue_comment"))") !=
           std::string::npos;
  }));
}

TEST_F(RelayTest, ADeliveryThatCannotBeKeptIsRefusedAndMayComeAgain) {
  auto relay = make();
  ASSERT_EQ(relay->registerListener(registration("http://a/wakeup")).status, 201);
  // With the journal failing, the sender must get 503 and not 200, because an event that was
  // answered with 200 but never kept could not be restored later.
  journal->broken = true;
  const std::string body = comment(1, "hello");
  EXPECT_EQ(deliver(*relay, body, "d1").status, 503);
  EXPECT_EQ(relay->registerListener(registration("http://b/wakeup")).status, 503);
  // The refused registration is missing from the list too, so the list and the journal stay in
  // step.
  EXPECT_EQ(relay->registrationsJson(), R"([{"repo":"o/r","url":"http://a/wakeup"}])");
  journal->broken = false;
  // Not noted as seen: the same delivery, sent again by hand, is taken.
  EXPECT_EQ(deliver(*relay, body, "d1").text, "queued for 1 listener(s)");
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://a/wakeup").size() == 1; }));
}

TEST_F(RelayTest, RestoresRegistrationsWaitingEventsAndSeenIds) {
  const Registration a{.repo = "o/r", .url = "http://a/wakeup"};
  const Registration b{.repo = "o/r", .issue = 5, .url = "http://b/wakeup"};
  RelayState state;
  state.registrations = {a, b};
  // Two events are still waiting, numbered 7 and 9. The gap shows that numbering goes on from the
  // highest and not from the count: the next event is 10.
  state.waiting = {{.registration = a,
                    .events = {{7, R"({"event":"issue_comment","repo":"o/r","comment":"one"})"},
                               {9, R"({"event":"issue_comment","repo":"o/r","comment":"two"})"}}}};
  state.seen = {{"old-delivery", WallClock::now() - 1h}};
  // Not built with make, which starts the relay at once: restore comes before start here, so the
  // waiting events are in place when posting begins, and they go out in their old order.
  auto relay =
      Relay::create({.secrets = {kSecret}}, {.sender = listeners.sender(), .journal = journal});
  relay->restore(state);
  relay->start();
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://a/wakeup").size() == 2; }));
  EXPECT_EQ(listeners.got("http://a/wakeup")[0]["comment"], "one");
  EXPECT_EQ(listeners.got("http://a/wakeup")[1]["comment"], "two");

  const std::string body = comment(5, "three");
  // The duplicate takes no event number, or the next delivery would be event 11.
  EXPECT_EQ(deliver(*relay, body, "old-delivery").text, "duplicate delivery");
  EXPECT_EQ(deliver(*relay, body, "new").text, "queued for 2 listener(s)");
  // New events are numbered above those restored.
  EXPECT_EQ(journal->entries().back(), "delivery new event 10 for 2");
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://b/wakeup").size() == 1; }));
  EXPECT_EQ(relay->registerListener(registration("http://b/wakeup", 5)).status, 200);
}

TEST_F(RelayTest, ARegistrationFailingTooLongIsRemovedAndDeregisteringForgetsItsEvents) {
  // retryFor is far longer than dropAfter, so it is the listener that is given up and not just the
  // event; backoffs of 1 ms keep the attempts close together.
  auto relay = make({.retryFor = 10min, .dropAfter = 1ms, .firstBackoff = 1ms, .maxBackoff = 1ms});
  listeners.refuse("http://dead/wakeup");
  ASSERT_EQ(relay->registerListener(registration("http://dead/wakeup")).status, 201);
  ASSERT_EQ(relay->registerListener(registration("http://live/wakeup")).status, 201);
  // A registration can fail only when something is posted to it, so a delivery has to come before
  // the wait.
  EXPECT_EQ(deliver(*relay, comment(1, "x"), "d1").status, 200);
  ASSERT_TRUE(waitFor([&] { return relay->status().registrations.size() == 1; }));
  EXPECT_EQ(relay->status().registrations[0].registration.url, "http://live/wakeup");
  // Read without waiting: the removal has to be counted by the time the registration has left the
  // status.
  EXPECT_EQ(relay->status().counters.removed, 1U);
  ASSERT_TRUE(waitFor([&] { return listeners.got("http://live/wakeup").size() == 1; }));

  EXPECT_EQ(relay->deregisterListener(registration("http://live/wakeup")).status, 200);
  const Outcome again = relay->deregisterListener(registration("http://live/wakeup"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.text, "no such registration");
  EXPECT_EQ(relay->registerListener("{").status, 400);
  const auto entries = journal->entries();
  // A registration that the relay drops by itself is taken out of the journal too, like one
  // removed on request.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "remove http://dead/wakeup"), entries.end());
  EXPECT_EQ(entries.back(), "remove http://live/wakeup");
}

TEST_F(RelayTest, HealthzNamesTheRelay) {
  auto relay = make();
  EXPECT_EQ(relay->healthzJson(), R"({"service":"quarn-relay","status":"ok","version":"v1"})");
}

} // namespace
} // namespace relay_test
} // namespace quarn::relayd
