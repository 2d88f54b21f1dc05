// `quarn dispatcher run --state-file` stopped in the middle of a burst of
// /claude requests (SIGKILL, or SIGTERM) and started again on the same file:
// nothing that was answered 200 is lost. Two fake slots, a recording relay
// and a recording Forgejo on loopback; the requests are posted to the
// dispatcher's /wakeup as the relay does.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/fake_slot.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kSenders = 3;
constexpr int kMaxRequests = 600; // the burst never ends before the stop
constexpr int kAnsweredBeforeStop = 24;
constexpr int kFreeEvery = 5; // a slot is freed after every 5 answers
constexpr std::int64_t kIssueBase = 100;

// One /claude request of the burst: when it was sent and answered, on one
// clock of ticks shared by every thread.
struct Sent {
  std::int64_t issue = 0;
  long sentAt = 0;
  long answeredAt = 0;
  int status = 0; // 0 when no answer came
};

std::string claudeEvent(std::int64_t issue, const std::string &intent) {
  return Json{{"event", "issue_comment"},
              {"repo", "zembrook/quarn"},
              {"issue", issue},
              {"title", "Issue " + std::to_string(issue)},
              {"user", "ada"},
              {"comment", "/claude " + intent}}
      .dump();
}

class DispatcherRestart : public ::testing::TestWithParam<int> {
protected:
  void SetUp() override {
    ASSERT_TRUE(testing::startDispatcherPeers(relay_, forgejo_, {&slot1_, &slot2_}));
    port_ = testing::findFreePort();
    stateFile_ = (dir_.path() / "dispatcher.db").string();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void launch() {
    const std::vector<std::string> args = {QUARN_BINARY,
                                           "dispatcher",
                                           "run",
                                           "--advertise-host",
                                           "127.0.0.1",
                                           "--port",
                                           std::to_string(port_),
                                           "--relay",
                                           relay_.url(),
                                           "--forgejo-url",
                                           forgejo_.url(),
                                           "--forgejo-token",
                                           "tok-123",
                                           "--drain-interval",
                                           "0",
                                           "--state-file",
                                           stateFile_,
                                           "--slot",
                                           "quarn-slot-1=" + slot1_.url(),
                                           "--slot",
                                           "quarn-slot-2=" + slot2_.url()};
    const std::string home = dir_.path().string();
    auto child = testing::ChildProcess::start(
        {.argv = args, .env = testing::childEnvironment(home), .cwd = home});
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
    ASSERT_TRUE(child_->waitForOutput(
        [](const std::string &, const std::string &err) {
          return err.find("dispatcher: listening on") != std::string::npos;
        },
        20s))
        << child_->err();
  }

  Result<net::HttpResponse> send(const std::string &method, const std::string &path,
                                 std::string body = {}) {
    net::HttpRequest r = method == "GET" ? net::HttpRequest{.method = "GET",
                                                            .url = base() + path,
                                                            .headers = {},
                                                            .body = {},
                                                            .timeout = 10s}
                                         : net::jsonPost(base() + path, std::move(body));
    r.timeout = 10s;
    return net::defaultHttpClient().send(r);
  }
  Json getJson(const std::string &path) {
    auto reply = send("GET", path);
    EXPECT_TRUE(reply && reply->status == 200) << path;
    return reply ? Json::parse(reply->body, nullptr, false) : Json();
  }

  // The issue of the last dispatch message a slot received, 0 when none.
  static std::int64_t lastDispatch(const testing::FakeSlot &slot) {
    std::int64_t issue = 0;
    for (const std::string &body : slot.wakeups()) {
      const Json m = Json::parse(body, nullptr, false);
      if (m.is_object() && m.value("event", "") == "dispatch") issue = m.value("issue", 0);
    }
    return issue;
  }
  testing::FakeSlot &fake(const std::string &name) {
    return name == "quarn-slot-1" ? slot1_ : slot2_;
  }

  testing::TempDir dir_;
  testing::RecordingServer relay_, forgejo_;
  testing::FakeSlot slot1_{"quarn-slot-1"}, slot2_{"quarn-slot-2"};
  int port_ = 0;
  std::string stateFile_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// Senders post /claude requests for new issues one after the other until one
// fails; a freer releases a busy slot (naming its issue) after every few
// answers, so drains run during the burst. Once enough requests were
// answered, the dispatcher gets the signal under test.
TEST_P(DispatcherRestart, EveryAnsweredRequestSurvivesAStopMidBurst) {
  const int signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch());

  std::mutex mu;
  std::condition_variable answeredMore;
  std::vector<Sent> sent;
  std::set<std::int64_t> freed; // issues whose free notice was answered 200
  int answered = 0;
  bool stopping = false;
  std::atomic<long> clock{0};
  std::atomic<std::int64_t> nextIssue{kIssueBase};

  auto sender = [&] {
    while (true) {
      const std::int64_t issue = nextIssue++;
      if (issue >= kIssueBase + kMaxRequests) return;
      Sent s{.issue = issue, .sentAt = ++clock};
      auto reply = send("POST", "/wakeup", claudeEvent(issue, "work on " + std::to_string(issue)));
      s.answeredAt = ++clock;
      s.status = reply ? reply->status : 0;
      std::lock_guard<std::mutex> lock(mu);
      sent.push_back(s);
      if (s.status == 200) ++answered;
      answeredMore.notify_all();
      if (s.status != 200 || stopping) return;
    }
  };
  auto freer = [&] {
    int seen = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu);
        answeredMore.wait(lock, [&] { return stopping || answered >= seen + kFreeEvery; });
        if (stopping) return;
        seen = answered;
      }
      auto slots = send("GET", "/slots");
      if (!slots || slots->status != 200) return;
      for (const auto &[name, slot] : Json::parse(slots->body)["slots"].items()) {
        if (slot["status"] != "busy") continue;
        const std::int64_t issue = slot["assigned_issue"];
        auto notice = send("POST", "/slot/free", Json{{"slot", name}, {"issue", issue}}.dump());
        if (!notice) return;
        if (notice->status == 200) {
          std::lock_guard<std::mutex> lock(mu);
          freed.insert(issue);
        }
        break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back(sender);
  threads.emplace_back(freer);
  {
    std::unique_lock<std::mutex> lock(mu);
    const bool reached =
        answeredMore.wait_for(lock, 30s, [&] { return answered >= kAnsweredBeforeStop; });
    EXPECT_TRUE(reached) << child_->err();
  }
  child_->sendSignal(signal);
  auto ended = child_->wait(20s);
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  answeredMore.notify_all();
  for (auto &t : threads)
    t.join();
  ASSERT_TRUE(ended) << "still running after the signal: " << child_->err();
  if (signal == SIGKILL) {
    EXPECT_EQ(ended->signal, SIGKILL);
  } else {
    EXPECT_EQ(ended->exitCode, 0) << ended->err;
    EXPECT_NE(ended->err.find("dispatcher: shutting down..."), std::string::npos);
  }
  ASSERT_LT(static_cast<int>(sent.size()), kMaxRequests) << "the burst ended before the stop";

  ASSERT_NO_FATAL_FAILURE(launch());
  const Json slots = getJson("/slots");
  const Json queue = getJson("/queue");
  ASSERT_TRUE(slots.is_object() && queue.is_array()) << slots << queue;

  // Where each issue is now.
  std::map<std::int64_t, std::string> onSlot;
  std::map<std::int64_t, std::size_t> queuedAt;
  int busy = 0;
  for (const auto &[name, slot] : slots["slots"].items()) {
    if (slot["status"] != "busy") continue;
    ++busy;
    const std::int64_t issue = slot["assigned_issue"];
    EXPECT_TRUE(onSlot.emplace(issue, name).second) << "issue " << issue << " on two slots";
    EXPECT_EQ(lastDispatch(fake(name)), issue)
        << name << " is busy on " << issue << " but was last handed another issue";
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::int64_t issue = queue[i]["evt"]["issue"];
    EXPECT_TRUE(queuedAt.emplace(issue, i).second) << "issue " << issue << " queued twice";
    EXPECT_FALSE(onSlot.contains(issue)) << "issue " << issue << " both on a slot and queued";
    EXPECT_EQ(queue[i]["intent"], "work on " + std::to_string(issue));
  }
  EXPECT_EQ(slots["queue_length"], queue.size());
  EXPECT_FALSE(queue.empty()) << "the restart restored no queue: nothing was tested";
  EXPECT_GT(busy, 0);
  EXPECT_NE(child_->err().find("dispatcher: restored state: " + std::to_string(busy) +
                               " busy slots, " + std::to_string(queue.size()) +
                               " queued requests\n"),
            std::string::npos)
      << child_->err();

  // Every request answered 200 is on a slot, in the queue, or was done.
  std::vector<Sent> queuedAnswered;
  for (const Sent &s : sent) {
    if (s.status != 200) continue;
    const bool kept =
        onSlot.contains(s.issue) || queuedAt.contains(s.issue) || freed.contains(s.issue);
    EXPECT_TRUE(kept) << "issue " << s.issue << " was answered 200 and is lost";
    if (queuedAt.contains(s.issue)) queuedAnswered.push_back(s);
  }
  // The queue keeps its order: a request answered before another was sent
  // stands ahead of it.
  for (const Sent &a : queuedAnswered) {
    for (const Sent &b : queuedAnswered) {
      if (a.answeredAt < b.sentAt) {
        EXPECT_LT(queuedAt[a.issue], queuedAt[b.issue])
            << "issue " << a.issue << " was answered before " << b.issue << " was sent";
      }
    }
  }

  // The restored state is the one served: a follow-up goes to the slot
  // on its issue, and a freed slot takes the head of the queue.
  ASSERT_FALSE(onSlot.empty());
  const auto [issue, name] = *onSlot.begin();
  const std::size_t before = fake(name).wakeups().size();
  auto followUp = send("POST", "/wakeup", claudeEvent(issue, "and add a test"));
  ASSERT_TRUE(followUp && followUp->status == 200);
  ASSERT_EQ(fake(name).wakeups().size(), before + 1);
  EXPECT_NE(fake(name).wakeups().back().find(R"("intent":"and add a test")"), std::string::npos);
  const std::int64_t head = queue[0]["evt"]["issue"];
  auto notice = send("POST", "/slot/free", Json{{"slot", name}, {"issue", issue}}.dump());
  ASSERT_TRUE(notice && notice->status == 200);
  // The head goes to the freed slot, or to the other one if it was free.
  const auto headTaken = [&] {
    return lastDispatch(slot1_) == head || lastDispatch(slot2_) == head;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!headTaken() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(headTaken()) << child_->err();
  const Json after = getJson("/queue");
  ASSERT_TRUE(after.is_array());
  // What is left is the rest of the queue, in its order.
  ASSERT_LT(after.size(), queue.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i]["evt"]["issue"], queue[queue.size() - after.size() + i]["evt"]["issue"]);

  child_->sendSignal(SIGINT);
  auto last = child_->wait(20s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exitCode, 0) << last->err;
}

// A clean exit (SIGTERM, SIGINT) with a client still connected, as
// `dispatcher status --watch` is, folds the log into the file and removes
// it: the file alone, copied elsewhere, brings back the latest state and the
// event log.
class DispatcherCleanExit : public DispatcherRestart {};

TEST_P(DispatcherCleanExit, LeavesTheWholeStateInTheFileAlone) {
  ASSERT_NO_FATAL_FAILURE(launch());
  for (std::int64_t issue = 1; issue <= 3; ++issue) {
    auto reply = send("POST", "/wakeup", claudeEvent(issue, "work on " + std::to_string(issue)));
    ASSERT_TRUE(reply && reply->status == 200);
  }
  // The pool keeps this connection open through the stop.
  ASSERT_EQ(getJson("/status")["events"].size(), 3u);
  child_->sendSignal(GetParam());
  auto ended = child_->wait(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0) << ended->err;
  EXPECT_EQ(ended->err.find("checkpoint at exit failed"), std::string::npos) << ended->err;
  EXPECT_FALSE(std::filesystem::exists(stateFile_ + "-wal")) << ended->err;
  EXPECT_FALSE(std::filesystem::exists(stateFile_ + "-shm"));

  testing::TempDir moved;
  const std::string copy = (moved.path() / "dispatcher.db").string();
  std::filesystem::copy_file(stateFile_, copy);
  stateFile_ = copy;
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_NE(child_->err().find("dispatcher: restored state: 2 busy slots, 1 queued requests\n"),
            std::string::npos)
      << child_->err();
  const Json queue = getJson("/queue");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["intent"], "work on 3");
  const Json events = getJson("/status")["events"];
  ASSERT_EQ(events.size(), 3u) << events;
  EXPECT_EQ(events[0]["issue"], 3);
  EXPECT_EQ(events[0]["outcome"], "queued");
  child_->sendSignal(SIGINT);
  auto last = child_->wait(20s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->exitCode, 0) << last->err;
}

INSTANTIATE_TEST_SUITE_P(Signals, DispatcherCleanExit, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(param.param == SIGINT ? "Sigint" : "Sigterm");
                         });

INSTANTIATE_TEST_SUITE_P(Signals, DispatcherRestart, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int> &param) {
                           return std::string(param.param == SIGKILL ? "Sigkill" : "Sigterm");
                         });

} // namespace
} // namespace quarn
