/*
 * Drives Delivery with listeners that fail, hang or answer on command and checks order, retries,
 * limits and removal. A test queues events with enqueue(); Delivery posts them through the Sender
 * from FakeListeners and tells of pauses, drops and removals through the callbacks in
 * DeliveryReport. Where pauses matter, time comes from FakeClock, and a test must call advance()
 * and then tick() for a due retry to go out. Posts run beside the test, so it polls with waitFor()
 * before it checks, and shared records are locked or atomic. The last test uses start(), real time
 * and HTTP instead.
 */
#include "relayd/delivery.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_server.hpp"

namespace quarn::relayd {
namespace {

using namespace std::chrono_literals;
using SteadyClock = Delivery::SteadyClock;

// Waits, polling, until the condition holds; false when it did not in time.
template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 10s) {
  // The limit runs on the real clock even in tests with a FakeClock, so a stuck delivery fails the
  // test instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is called again on each round, about a millisecond apart, and may have effects
  // of its own: some callers advance the fake clock or queue an event in it.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only by advance(). Moving it wakes nobody, so the tests follow with tick().
// The value is atomic because Delivery may read it from other threads meanwhile.
class FakeClock {
public:
  [[nodiscard]] SteadyClock::time_point now() const {
    return SteadyClock::time_point(SteadyClock::duration(at_));
  }
  void advance(SteadyClock::duration d) { at_ += d.count(); }
  // The function returned points at this object, so the clock must outlive the Delivery using it;
  // the tests declare it first.
  [[nodiscard]] Delivery::Now function() {
    return [this] { return now(); };
  }

private:
  // Starts at 1000 hours, so a default time point, which is zero, lies far in the past.
  std::atomic<SteadyClock::rep> at_{SteadyClock::duration(1000h).count()};
};

// A listener side in process: records what each URL got, answers with the
// rule given (delivered when it returns nothing), and fails the test when
// one URL has two posts under way at once.
class FakeListeners {
public:
  using Rule = std::function<Result<void>(const std::string &url, const std::string &body)>;
  explicit FakeListeners(Rule rule = nullptr) : rule_(std::move(rule)) {}

  // The Sender refers to this object, which must therefore outlive the Delivery that posts through
  // it.
  Sender sender() {
    return {.post = [this](const std::string &url, const std::string &body) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // insert() reports false when the URL is already there, which means an earlier post to it
        // has not returned yet.
        if (!busy_.insert(url).second) overlapped_ = true;
        // Noted before the rule runs, so attempts() also counts posts that fail or are still
        // hanging.
        attempts_[url].push_back(body);
      }
      // Called without the lock: a rule that blocks on a Gate must not hold up posts to other URLs
      // or the test's own reads.
      Result<void> result = rule_ ? rule_(url, body) : Result<void>();
      std::lock_guard<std::mutex> lock(mu_);
      busy_.erase(url);
      if (result) delivered_[url].push_back(body);
      return result;
    }};
  }
  std::vector<std::string> delivered(const std::string &url) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = delivered_.find(url);
    return found == delivered_.end() ? std::vector<std::string>{} : found->second;
  }
  std::size_t attempts(const std::string &url) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = attempts_.find(url);
    return found == attempts_.end() ? 0 : found->second.size();
  }
  // Once set it stays set, so a single check after the last post covers the whole run.
  bool overlapped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return overlapped_;
  }

private:
  Rule rule_;
  mutable std::mutex mu_;
  std::set<std::string> busy_;
  std::map<std::string, std::vector<std::string>> attempts_, delivered_;
  bool overlapped_ = false;
};

// Holds every post to one URL until released.
class Gate {
public:
  // waiting_ is never lowered, so it counts all posts that have ever come here. A value of 1
  // therefore also shows that no second post was begun. Once the gate is open, later callers pass
  // straight through.
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    open_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  bool open_ = false;
  int waiting_ = 0;
};

Registration listener(const std::string &url) { return {.repo = "o/r", .url = url}; }

TEST(Delivery, EachListenerGetsItsEventsInOrderUnderConcurrentQueueing) {
  FakeClock clock;
  std::atomic<int> calls{0};
  // Every fifth post fails; the retry must come before anything later.
  FakeListeners listeners([&](const std::string &, const std::string &) -> Result<void> {
    // The count runs over all three URLs together, so calls 5, 10, 15 and so on fail, whichever
    // listener they are for.
    if (++calls % 5 == 0) return fail("listener returned HTTP 503");
    return {};
  });
  Delivery delivery(listeners.sender(), {.maxSenders = 8}, {}, clock.function());
  const std::vector<std::string> urls = {"http://a/", "http://b/", "http://c/"};
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        for (const auto &url : urls)
          delivery.enqueue(listener(url), fmt::format("{}:{:03}", t, i));
      }
    });
  }
  for (auto &p : producers)
    p.join();
  // Each poll moves the clock by a second, which is the first retry pause, so a post that failed
  // once is due at the next tick.
  ASSERT_TRUE(waitFor([&] {
    clock.advance(1s);
    delivery.tick();
    return delivery.waiting() == 0;
  }));
  EXPECT_FALSE(listeners.overlapped());
  for (const auto &url : urls) {
    SCOPED_TRACE(url);
    const auto got = listeners.delivered(url);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each producer's events in the order it queued them, each once.
    std::map<char, std::string> last;
    for (const auto &body : got) {
      // The number is padded to three digits, so comparing text compares numbers: \"2:009\" comes
      // before \"2:010\". The first comparison is with an empty string, which is less than any
      // body. As the order is strict, a repeated event fails too, and with the count of 200
      // checked above none can be missing.
      EXPECT_LT(last[body[0]], body) << "out of order";
      last[body[0]] = body;
    }
  }
}

TEST(Delivery, AFailingPostIsRetriedWithBackoffThenDropped) {
  FakeClock clock;
  FakeListeners listeners(
      [](const std::string &, const std::string &) -> Result<void> { return fail("refused"); });
  // Guards pauses and drops, which the callbacks fill while the test reads them.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::pair<DropReason, std::string>> drops;
  DeliveryReport report{
      .retrying =
          [&](const Registration &, const Error &error, std::chrono::milliseconds retryIn) {
            EXPECT_EQ(error.message(), "refused");
            std::lock_guard<std::mutex> lock(mu);
            pauses.push_back(retryIn);
          },
      .dropped =
          [&](const Registration &, DropReason reason, const std::string &body) {
            std::lock_guard<std::mutex> lock(mu);
            drops.emplace_back(reason, body);
          }};
  Delivery delivery(listeners.sender(), {}, report, clock.function());
  const std::string url = "http://dead/";
  delivery.enqueue(listener(url), "first");
  delivery.enqueue(listener(url), "second");
  // Follows each planned pause, and once a millisecond short of it, until
  // the first event is given up.
  for (std::size_t n = 1;; ++n) {
    ASSERT_LT(n, 30u);
    // Both halves are needed: sending() may be 0 before attempt n has begun, and attempts()
    // already counts a post that has not returned. More than n is allowed because giving up the
    // first event starts the second one's post without a tick.
    ASSERT_TRUE(waitFor([&] { return delivery.sending() == 0 && listeners.attempts(url) >= n; }))
        << "attempt " << n;
    std::unique_lock<std::mutex> lock(mu);
    if (!drops.empty()) break;
    const auto pause = pauses.back();
    // Released before tick(), since the post it starts will report through callbacks that take the
    // same lock.
    lock.unlock();
    clock.advance(pause - 1ms);
    delivery.tick();
    // A millisecond before the pause ends nothing may be sent; the second tick() then lets attempt
    // n + 1 go.
    EXPECT_EQ(listeners.attempts(url), n);
    clock.advance(1ms);
    delivery.tick();
  }
  // 1, 2, 4 ... 32 s, then 60 s until ten minutes have passed since the
  // first attempt (at 603 s): the first event is dropped and the second
  // one tried at once.
  std::vector<std::chrono::milliseconds> want = {1s, 2s, 4s, 8s, 16s, 32s};
  // The six doubling pauses add up to 63 s, and nine of 60 s bring it to 603 s, the first try past
  // ten minutes.
  want.resize(15, 60s);
  want.push_back(1s); // the second event's first pause
  // The first event has 16 attempts, one at the start and one after each of its 15 pauses; the
  // second event adds one.
  EXPECT_EQ(listeners.attempts(url), 17u);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(pauses, want);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], std::make_pair(DropReason::gaveUp, std::string("first")));
}

TEST(Delivery, TheOldestWaitingEventsGoBeyondTheBound) {
  // Declared before the listeners and the delivery, so it still exists while any post can be
  // waiting at it.
  Gate gate;
  FakeListeners listeners([&](const std::string &, const std::string &) -> Result<void> {
    gate.wait();
    return {};
  });
  std::mutex mu;
  std::vector<std::string> dropped;
  DeliveryReport report{
      .dropped = [&](const Registration &, DropReason reason, const std::string &body) {
        EXPECT_EQ(reason, DropReason::overflow);
        std::lock_guard<std::mutex> lock(mu);
        dropped.push_back(body);
      }};
  Delivery delivery(listeners.sender(), {.maxPending = 3}, report);
  const std::string url = "http://slow/";
  delivery.enqueue(listener(url), "e1");
  // e1 must be under way before more is queued, because the bound of 3 applies to the events
  // behind it. With e2, e3 and e4 waiting, e5 pushes out e2 and e6 pushes out e3.
  ASSERT_TRUE(waitFor([&] { return gate.waiting() == 1; }));
  for (const char *body : {"e2", "e3", "e4", "e5", "e6"})
    delivery.enqueue(listener(url), body);
  EXPECT_EQ(delivery.waiting(), 4u); // the one under way and three more
  gate.open();
  ASSERT_TRUE(waitFor([&] { return delivery.waiting() == 0; }));
  EXPECT_EQ(listeners.delivered(url), (std::vector<std::string>{"e1", "e4", "e5", "e6"}));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(dropped, (std::vector<std::string>{"e2", "e3"}));
}

TEST(Delivery, AHangingListenerDelaysNoOtherOne) {
  Gate gate;
  FakeListeners listeners([&](const std::string &url, const std::string &) -> Result<void> {
    if (url == "http://hanging/") gate.wait();
    return {};
  });
  // Held by pointer so that the test can destroy it at a chosen point, after the helper thread
  // that uses it has been joined.
  auto delivery = std::make_unique<Delivery>(listeners.sender(), DeliveryOptions{.maxSenders = 4});
  for (int i = 0; i < 20; ++i) {
    delivery->enqueue(listener("http://hanging/"), fmt::format("{}", i));
    delivery->enqueue(listener("http://working/"), fmt::format("{}", i));
  }
  // The hanging post takes one of the four senders for good, and the other listener still gets its
  // 20 events.
  EXPECT_TRUE(waitFor(
      [&] { return listeners.delivered("http://working/").size() == 20 && gate.waiting() == 1; }));
  EXPECT_EQ(listeners.delivered("http://hanging/").size(), 0u);
  // Stopping waits for the post under way, and makes no other. The gate
  // opens once the stop has begun: from then on nothing more is queued.
  std::thread release([&] {
    // Until the stop begins, a late event raises waiting() by one; when the number stays the same,
    // the stop has begun. Opening the gate sooner would let the next hanging event be posted and
    // spoil the count of attempts below.
    EXPECT_TRUE(waitFor([&] {
      const std::size_t before = delivery->waiting();
      delivery->enqueue(listener("http://hanging/"), "late");
      return delivery->waiting() == before;
    }));
    gate.open();
  });
  // Blocks until the hanging post returns, so the gate has to be opened from another thread.
  delivery->stop();
  release.join();
  delivery.reset();
  // The other events for this listener were still queued when the stop began, and none of them was
  // tried.
  EXPECT_EQ(listeners.attempts("http://hanging/"), 1u);
}

TEST(Delivery, AListenerFailingForDropAfterIsRemoved) {
  const struct {
    const char *name;
    std::chrono::milliseconds dropAfter;
    bool removed;
  } cases[] = {{"after half an hour", 30min, true}, {"never with 0", 0ms, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const SteadyClock::time_point start = clock.now();
    FakeListeners listeners(
        [](const std::string &, const std::string &) -> Result<void> { return fail("gone"); });
    std::atomic<bool> removed{false};
    std::atomic<std::size_t> droppedWith{0};
    // Not atomic: it is written before removed is set and read after removed was seen true, and
    // that order makes the value visible to the test.
    SteadyClock::time_point removedAt;
    DeliveryReport report{
        .removed = [&](const Registration &r, std::size_t events, const Error &last) {
          EXPECT_EQ(r.url, "http://gone/");
          EXPECT_EQ(last.message(), "gone");
          removedAt = clock.now();
          droppedWith = events;
          removed = true;
        }};
    Delivery delivery(listeners.sender(), {.dropAfter = c.dropAfter}, report, clock.function());
    for (int i = 0; i < 10; ++i)
      delivery.enqueue(listener("http://gone/"), fmt::format("{}", i));
    // Two hours, a minute at a time.
    for (int minute = 0; minute < 120 && !removed; ++minute) {
      // Posts that are due must finish before the clock moves on, or their failures would be
      // counted at a later minute.
      ASSERT_TRUE(waitFor([&] { return delivery.sending() == 0; }));
      clock.advance(1min);
      delivery.tick();
    }
    ASSERT_TRUE(waitFor([&] { return delivery.sending() == 0; }));
    EXPECT_EQ(removed.load(), c.removed);
    if (!c.removed) {
      // With a limit of 0 the listener is still listed after two hours of failures.
      EXPECT_EQ(delivery.status().size(), 1u);
      continue;
    }
    // The clock moves a minute at a time, so the removal may come a little after the half hour but
    // not before it.
    EXPECT_GE(removedAt - start, 30min);
    EXPECT_LT(removedAt - start, 32min);
    // With a try each minute, the first event goes at minute 10 and the second at minute 20. The
    // third is still queued when the listener is removed, so events three to ten make eight.
    EXPECT_EQ(droppedWith.load(), 8u); // two were given up after ten minutes each
    EXPECT_TRUE(delivery.status().empty());
    EXPECT_EQ(delivery.waiting(), 0u);
  }
}

TEST(Delivery, ASuccessClearsTheFailuresAndForgetDropsTheQueue) {
  FakeClock clock;
  std::atomic<int> calls{0};
  FakeListeners listeners([&](const std::string &, const std::string &) -> Result<void> {
    if (++calls == 1) return fail("once");
    return {};
  });
  Delivery delivery(listeners.sender(), {}, {}, clock.function());
  const auto r = listener("http://x/?key=k");
  delivery.enqueue(r, "a");
  ASSERT_TRUE(waitFor([&] { return delivery.sending() == 0; }));
  auto status = delivery.status();
  ASSERT_EQ(status.size(), 1u);
  // An event whose post failed stays in the queue and counts as waiting while its pause runs.
  EXPECT_EQ(status[0].waiting, 1u);
  EXPECT_EQ(status[0].lastError, "once");
  const auto waiting = delivery.waitingEvents();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].bodies, std::vector<std::string>{"a"});
  delivery.enqueue(r, "b"); // waits behind the retry
  // Queueing b must not cut the pause short: a is still first, and no new post has been made.
  EXPECT_EQ(listeners.attempts("http://x/?key=k"), 1u);
  clock.advance(1s);
  delivery.tick();
  ASSERT_TRUE(waitFor([&] { return delivery.waiting() == 0; }));
  EXPECT_EQ(listeners.delivered("http://x/?key=k"), (std::vector<std::string>{"a", "b"}));
  status = delivery.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].lastDelivered.has_value());
  // The queue is empty by now, so 0 is returned, yet the listener's status entry goes as well.
  // Forgetting it again is harmless and also gives 0.
  EXPECT_EQ(delivery.forget(r), 0u);
  EXPECT_TRUE(delivery.status().empty());
  EXPECT_EQ(delivery.forget(r), 0u);
}

TEST(Delivery, PostsOverHttpToARealListener) {
  testing::RecordingServer server;
  server.reply("/wakeup", {.status = 204});
  server.reply("/broken", {.status = 500, .body = "no\n"});
  server.hold("/hang");
  ASSERT_TRUE(server.start());
  // The 300 ms limit is what ends the post to /hang, which the server holds without an answer.
  const Sender sender = httpSender(net::defaultHttpClient(), 300ms);
  auto broken = sender.post(server.url() + "/broken", "{}");
  ASSERT_FALSE(broken);
  // The body's line feed is not part of the message.
  EXPECT_EQ(broken.error().message(), "listener returned HTTP 500: no\n");
  auto hung = sender.post(server.url() + "/hang", "{}");
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().isTimeout()) << hung.error().message();
  server.releaseHeld();
  // The two direct posts must be cleared away, or they would count towards the three requests
  // awaited below.
  server.clearRequests();

  Delivery delivery(sender);
  delivery.start();
  const auto r = listener(server.url() + "/wakeup?key=k");
  for (const char *body : {R"({"event":"a"})", R"({"event":"b"})", R"({"event":"c"})"})
    delivery.enqueue(r, body);
  ASSERT_TRUE(server.waitForRequests(3, 10s));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/wakeup");
    EXPECT_EQ(got[i].query, "key=k");
    EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    // Doubled braces are literal ones in a fmt format, and the cast makes the sum print as a
    // letter: i = 1 gives {\"event\":\"b\"}. Matching by position also checks the order of
    // arrival.
    EXPECT_EQ(got[i].body, fmt::format(R"({{"event":"{}"}})", static_cast<char>('a' + i)));
  }
}

} // namespace
} // namespace quarn::relayd
