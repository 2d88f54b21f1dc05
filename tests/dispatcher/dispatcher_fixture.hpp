// A Dispatcher wired to fake slots, a recording commenter and a recording
// log, for the dispatcher's logic tests. The slots are in-process: the
// dispatcher's own HTTP slot link talks to them through an HttpClient that
// never opens a socket. Tests of what only the wire shows (time-outs, a port
// where nothing listens) use the loopback fakes instead.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/endpoints.hpp"
#include "engine/dispatcher.hpp"
#include "net/http_client.hpp"
#include "slot/messages.hpp"
#include "support/fake_slot.hpp"

namespace quarn::dispatcher::testing {

struct PostedComment {
  std::string repo;
  std::int64_t issue = 0;
  std::string body;
  bool operator==(const PostedComment &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const PostedComment &c) {
  return os << c.repo << "#" << c.issue << ": " << c.body;
}

class RecordingCommenter final : public ForgejoCommenter {
public:
  Result<void> PostComment(const std::string &repo, std::int64_t issue,
                           const std::string &body) override {
    std::lock_guard<std::mutex> lock(mu_);
    comments_.push_back({repo, issue, body});
    if (failing_) return fail("Forgejo returned HTTP 500: down");
    return {};
  }
  std::vector<PostedComment> comments() const {
    std::lock_guard<std::mutex> lock(mu_);
    return comments_;
  }
  void setFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_ = failing;
  }

private:
  mutable std::mutex mu_;
  std::vector<PostedComment> comments_;
  bool failing_ = false;
};

// Log lines without their date and time prefix and newline.
class RecordingLog {
public:
  Logger logger() {
    return Logger([this](std::string_view line) {
      std::string text(line.substr(20));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline constexpr char kSelfURL[] = "http://192.0.2.10:18081";

// Hands the event to the dispatcher as /wakeup does, and waits for what
// became of it.
inline EventReply deliver(Dispatcher &dispatcher, slot::wakeupEvent evt) {
  auto answered = std::make_shared<std::promise<EventReply>>();
  auto future = answered->get_future();
  dispatcher.takeEvent(std::move(evt), EventAnswer([answered](EventReply made) {
                         answered->set_value(std::move(made));
                       }));
  return future.get();
}

// A /wakeup request through the service's handler, waiting for the reply.
inline net::ServerReply handleWakeup(const std::shared_ptr<Dispatcher> &dispatcher,
                                     net::ServerRequest request) {
  auto answered = std::make_shared<std::promise<net::ServerReply>>();
  auto future = answered->get_future();
  AcceptWakeup(dispatcher, std::move(request),
               net::DeferredReply(
                   [answered](net::ServerReply made) { answered->set_value(std::move(made)); }));
  return future.get();
}

inline slot::wakeupEvent commentEvent(std::int64_t issue, std::string comment,
                                      std::string repo = "zembrook/quarn") {
  return {.event = "issue_comment",
          .repo = std::move(repo),
          .issue = issue,
          .title = "Issue " + std::to_string(issue),
          .user = "ada",
          .comment = std::move(comment)};
}

class InProcessSlots;

// A slot's wakeup listener as the dispatcher sees it, without a socket:
// /healthz reports a name (or whatever a test sets), /wakeup records each
// message and answers as told (or as a test's handler says).
class InProcessSlot {
public:
  InProcessSlot(InProcessSlots &network, std::string reportedName)
      : network_(network), name_(std::move(reportedName)),
        healthBody_(slot::writeIdentityReply(name_)) {}
  InProcessSlot(const InProcessSlot &) = delete;
  InProcessSlot &operator=(const InProcessSlot &) = delete;
  ~InProcessSlot();

  [[nodiscard]] bool start();
  [[nodiscard]] std::string url() const { return "http://" + name_ + ".in-process"; }

  // /healthz: 200 {"slot":<name>,"status":"ok"} until told otherwise.
  void setHealth(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    healthStatus_ = status;
    healthBody_ = std::move(body);
  }
  // /wakeup: 200 with an empty body until told otherwise.
  void setWakeupReply(int status, std::string body = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    wakeupStatus_ = status;
    wakeupBody_ = std::move(body);
  }
  // Answers /wakeup in place of the canned reply (called without the lock).
  void onWakeup(std::function<net::HttpResponse()> handler) {
    std::lock_guard<std::mutex> lock(mu_);
    onWakeup_ = std::move(handler);
  }
  // Bodies received on /wakeup, in order.
  [[nodiscard]] std::vector<std::string> wakeups() const {
    std::lock_guard<std::mutex> lock(mu_);
    return wakeups_;
  }
  [[nodiscard]] int healthChecks() const { return healthChecks_; }

  net::HttpResponse answer(const net::HttpRequest &request) {
    const std::string path = request.url.substr(url().size());
    std::unique_lock<std::mutex> lock(mu_);
    if (path == "/healthz") {
      ++healthChecks_;
      return {healthStatus_, {}, healthBody_};
    }
    if (path != "/wakeup") return {404, {}, "not found"};
    wakeups_.push_back(request.body);
    if (auto handler = onWakeup_) {
      lock.unlock();
      return handler();
    }
    return {wakeupStatus_, {}, wakeupBody_};
  }

private:
  InProcessSlots &network_;
  const std::string name_;
  mutable std::mutex mu_;
  int healthStatus_ = 200;
  std::string healthBody_;
  int wakeupStatus_ = 200;
  std::string wakeupBody_;
  std::function<net::HttpResponse()> onWakeup_;
  std::vector<std::string> wakeups_;
  std::atomic<int> healthChecks_{0};
};

// The HttpClient the dispatcher reaches in-process slots with: a request
// goes to the slot whose URL starts it; one for no slot fails as a refused
// connection does.
class InProcessSlots final : public net::HttpClient {
public:
  Result<net::HttpResponse> send(const net::HttpRequest &request) override {
    InProcessSlot *target = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto &[base, slot] : slots_) {
        if (request.url.starts_with(base + "/")) target = slot;
      }
    }
    if (target == nullptr) {
      return fail("{} \"{}\": Couldn't connect to server", request.method, request.url);
    }
    return target->answer(request);
  }
  void attach(const std::string &base, InProcessSlot *slot) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_[base] = slot;
  }
  void detach(const std::string &base) {
    std::lock_guard<std::mutex> lock(mu_);
    slots_.erase(base);
  }

private:
  std::mutex mu_;
  std::map<std::string, InProcessSlot *> slots_;
};

inline bool InProcessSlot::start() {
  network_.attach(url(), this);
  return true;
}
inline InProcessSlot::~InProcessSlot() { network_.detach(url()); }

// Slots named quarn-slot-1..n, each a fake listener reporting its own name:
// in-process (DispatcherTest), or on loopback (DispatcherHttpTest).
template <typename FakeSlotType> class DispatcherFixture : public ::testing::Test {
protected:
  static constexpr bool kOverHttp = std::is_same_v<FakeSlotType, quarn::testing::FakeSlot>;
  void makeSlots(int n) {
    for (int i = 1; i <= n; ++i) {
      std::unique_ptr<FakeSlotType> fake;
      if constexpr (kOverHttp) {
        fake = std::make_unique<FakeSlotType>("quarn-slot-" + std::to_string(i));
      } else {
        fake = std::make_unique<FakeSlotType>(*network_, "quarn-slot-" + std::to_string(i));
      }
      ASSERT_TRUE(fake->start());
      configs_.push_back({"quarn-slot-" + std::to_string(i), fake->url()});
      fakes_.push_back(std::move(fake));
    }
  }
  void makeDispatcher() {
    commenter_ = std::make_shared<RecordingCommenter>();
    DispatcherSettings settings{.repo = "zembrook/quarn",
                                .selfURL = kSelfURL,
                                .relayURL = "http://relay.invalid",
                                .commenter = commenter_,
                                .client = kOverHttp ? nullptr : network_.get(),
                                .slotTimeout = std::chrono::milliseconds(2000),
                                .log = log_.logger()};
    dispatcher_ = Dispatcher::create(std::move(settings), configs_);
  }
  void TearDown() override { settle(); }
  // Waits for background drains to end.
  void settle() {
    if (dispatcher_) {
      EXPECT_TRUE(dispatcher_->waitBackgroundIdle(std::chrono::steady_clock::now() +
                                                  std::chrono::seconds(20)));
    }
  }
  FakeSlotType &fake(int n) { return *fakes_.at(static_cast<std::size_t>(n - 1)); }
  slotState slot(int n) {
    return dispatcher_->slotsSnapshot().at("quarn-slot-" + std::to_string(n));
  }

  // Declared first, so that it outlives the dispatcher and the slots.
  std::shared_ptr<InProcessSlots> network_ = std::make_shared<InProcessSlots>();
  std::vector<std::unique_ptr<FakeSlotType>> fakes_;
  std::vector<SlotConfig> configs_;
  std::shared_ptr<RecordingCommenter> commenter_;
  RecordingLog log_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

using DispatcherTest = DispatcherFixture<InProcessSlot>;
using DispatcherHttpTest = DispatcherFixture<quarn::testing::FakeSlot>;

} // namespace quarn::dispatcher::testing
