// Many /claude requests at once against a few slots that free themselves:
// no slot ever holds two issues, and every request is handled exactly once.
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher_fixture.hpp"
#include "support/recording_server.hpp"
#include "support/slot_messages.hpp"

namespace quarn::dispatcher::testing {
namespace {

using namespace std::chrono_literals;

// Issues whose requests have all been answered.
class Finished {
public:
  void add(std::int64_t issue) {
    std::lock_guard<std::mutex> lock(mu_);
    issues_.insert(issue);
  }
  bool has(std::int64_t issue) const {
    std::lock_guard<std::mutex> lock(mu_);
    return issues_.count(issue) != 0;
  }

private:
  mutable std::mutex mu_;
  std::set<std::int64_t> issues_;
};

// A slot that works on one issue at a time: a dispatch for another issue
// while it still holds one is a violation. A worker thread finishes each
// assignment and reports the slot free, as `agent done` does, once every
// request for its issue has been answered, so that no follow-up can cross
// the free notice (a dispatch arriving after it is then always new work).
class SelfFreeingSlot {
public:
  SelfFreeingSlot(std::string name, std::atomic<int> &violations, const Finished &finished)
      : name_(std::move(name)), violations_(violations), finished_(finished) {
    server_.handle("/healthz", [this](const quarn::testing::RecordedRequest &) {
      return quarn::testing::CannedReply{.status = 200, .body = slot::writeIdentityReply(name_)};
    });
    server_.handle("/wakeup", [this](const quarn::testing::RecordedRequest &r) {
      if (auto m = quarn::testing::readDispatchMessage(r.body)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (holding_ != 0 && holding_ != m->issue) ++violations_;
        holding_ = m->issue;
        dispatcherUrl_ = m->dispatcherUrl;
        changed_.notify_all();
      }
      return quarn::testing::CannedReply{.status = 200};
    });
  }
  ~SelfFreeingSlot() { stopWorker(); }

  bool start() {
    if (!server_.start()) return false;
    worker_ = std::thread([this] { work(); });
    return true;
  }
  void stopWorker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }
  std::string url() const { return server_.url(); }
  void setDispatcher(std::string url) { freeUrl_ = std::move(url) + "/slot/free"; }

private:
  void work() {
    std::mt19937 rng(std::hash<std::string>{}(name_));
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || holding_ != 0; });
      if (stopping_) return;
      const std::int64_t issue = holding_;
      lock.unlock();
      while (!finished_.has(issue) && !stopping())
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6));
      lock.lock();
      holding_ = 0;
      lock.unlock();
      // The notice names the finished issue, as `agent done --issue` does: a
      // hand-over of that issue may still be under way.
      (void)net::defaultHttpClient().send(
          net::jsonPost(freeUrl_, slot::writeFreeNotice(name_, issue)));
      lock.lock();
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  std::string name_;
  std::atomic<int> &violations_;
  const Finished &finished_;
  quarn::testing::RecordingServer server_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t holding_ = 0;
  std::string dispatcherUrl_;
  std::string freeUrl_;
  bool stopping_ = false;
  std::thread worker_;
};

std::size_t countStarting(const std::vector<std::string> &lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); }));
}

TEST_F(DispatcherHttpTest, ConcurrentRequestsNeverShareASlotAndAreEachHandledOnce) {
  constexpr int kSlots = 3, kIssues = 30, kSenders = 6;
  std::atomic<int> violations{0};
  Finished finished;
  std::vector<std::unique_ptr<SelfFreeingSlot>> slots;
  for (int i = 1; i <= kSlots; ++i) {
    slots.push_back(
        std::make_unique<SelfFreeingSlot>("quarn-slot-" + std::to_string(i), violations, finished));
    ASSERT_TRUE(slots.back()->start());
    configs_.push_back({"quarn-slot-" + std::to_string(i), slots.back()->url()});
  }
  makeDispatcher();
  net::HttpServer server(dispatcherServerOptions());
  Router(server, dispatcher_);
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  for (auto &s : slots)
    s->setDispatcher(base);

  // Each issue gets two requests, one after the other; the senders run at once.
  std::atomic<int> next{0};
  std::atomic<bool> sending{true};
  std::atomic<int> duplicateQueueEntries{0};
  std::thread watcher([&] {
    while (sending) {
      std::set<std::pair<std::string, std::int64_t>> seen;
      for (const queuedWork &w : dispatcher_->queueSnapshot()) {
        if (!seen.insert({w.evt.repo, w.evt.issue}).second) ++duplicateQueueEntries;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      for (int issue; (issue = ++next) <= kIssues;) {
        for (int n = 1; n <= 2; ++n) {
          const std::string body = quarn::testing::writeWakeupEvent(
              commentEvent(issue, "/claude request " + std::to_string(n)));
          auto reply = net::defaultHttpClient().send(net::jsonPost(base + "/wakeup", body));
          EXPECT_TRUE(reply && reply->status == 200);
        }
        finished.add(issue);
      }
    });
  }
  for (auto &t : senders)
    t.join();

  // Wait until every queued request has been handed out and the slots are idle.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    const auto table = dispatcher_->slotsSnapshot();
    const bool idle = std::all_of(table.begin(), table.end(),
                                  [](const auto &e) { return e.second.status == "free"; });
    settled = idle && dispatcher_->queueSnapshot().empty();
    if (!settled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(settled) << "a slot stayed busy or a request stayed queued";
  sending = false;
  watcher.join();
  for (auto &s : slots)
    s->stopWorker();
  settle();
  server.stop();

  EXPECT_EQ(violations, 0) << "a slot got a second issue while holding one";
  EXPECT_EQ(duplicateQueueEntries, 0);
  EXPECT_TRUE(dispatcher_->queueSnapshot().empty());
  const auto lines = log_.lines();
  const std::size_t direct = countStarting(lines, "dispatcher: assigned issue=");
  const std::size_t followUps = countStarting(lines, "dispatcher: routed follow-up");
  const std::size_t queued = countStarting(lines, "dispatcher: queued issue=");
  const std::size_t updated = countStarting(lines, "dispatcher: updated queued intent");
  const std::size_t drained = countStarting(lines, "dispatcher: queue drain: assigned");
  EXPECT_EQ(direct + followUps + queued + updated, 2u * kIssues);
  EXPECT_EQ(drained, queued) << "each queued request is handed out once";
  EXPECT_EQ(countStarting(lines, "dispatcher: sticky"), 0u);
  // A drain's contact may fail only for want of an answer (a loopback fake
  // under a sanitizer and a loaded machine may drop a connection); the
  // request then goes back to the front and is handed out once all the same.
  for (const std::string &line : lines) {
    if (line.starts_with("dispatcher: queue drain: slot")) {
      EXPECT_NE(line.find(" unreachable: "), std::string::npos) << line;
    }
  }
  // Every issue was picked up at some point.
  std::set<std::int64_t> pickedUp;
  for (const PostedComment &c : commenter_->comments()) {
    if (c.body.starts_with("Picked up by")) pickedUp.insert(c.issue);
  }
  EXPECT_EQ(pickedUp.size(), static_cast<std::size_t>(kIssues));
  EXPECT_EQ(commenter_->comments().size(), 2u * kIssues + drained);
}

} // namespace
} // namespace quarn::dispatcher::testing
