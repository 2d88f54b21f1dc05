// A Dispatcher wired to loopback fake slots, a recording commenter and a
// recording log, for the dispatcher's logic tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher.hpp"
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

inline slot::wakeupEvent commentEvent(std::int64_t issue, std::string comment,
                                      std::string repo = "zembrook/quarn") {
  return {.event = "issue_comment",
          .repo = std::move(repo),
          .issue = issue,
          .title = "Issue " + std::to_string(issue),
          .user = "ada",
          .comment = std::move(comment)};
}

// Slots named quarn-slot-1..n, each a fake listener reporting its own name.
class DispatcherTest : public ::testing::Test {
protected:
  void makeSlots(int n) {
    for (int i = 1; i <= n; ++i) {
      auto fake = std::make_unique<quarn::testing::FakeSlot>("quarn-slot-" + std::to_string(i));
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
                                .client = nullptr,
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
  quarn::testing::FakeSlot &fake(int n) { return *fakes_.at(static_cast<std::size_t>(n - 1)); }
  slotState slot(int n) {
    return dispatcher_->slotsSnapshot().at("quarn-slot-" + std::to_string(n));
  }

  std::vector<std::unique_ptr<quarn::testing::FakeSlot>> fakes_;
  std::vector<SlotConfig> configs_;
  std::shared_ptr<RecordingCommenter> commenter_;
  RecordingLog log_;
  std::shared_ptr<Dispatcher> dispatcher_;
};

} // namespace quarn::dispatcher::testing
