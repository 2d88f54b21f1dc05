/*
 * Builds the dispatcher around its slot table and slot link, and drains the queue in the
 * background. Drains come two ways: startDrain gives one pass to a detached thread, counted in
 * background_ so that waitBackgroundIdle can wait for zero, while the drain timer repeats on a
 * thread of its own until stopDrainTimer. Both need the object to be owned by a shared_ptr, which
 * create provides: a pass keeps it alive to its end, the timer only while it drains.
 */
#include "dispatcher/dispatcher.hpp"

#include <system_error>

namespace quarn::dispatcher {

std::shared_ptr<Dispatcher> Dispatcher::create(DispatcherSettings settings,
                                               const std::vector<SlotConfig> &slots) {
  return std::make_shared<Dispatcher>(std::move(settings), slots);
}

// The table takes its journal, log and queue limit from settings_, not from the moved-from
// parameter. That works because settings_ is declared before table_, so it is ready first and
// destroyed last.
Dispatcher::Dispatcher(DispatcherSettings settings, const std::vector<SlotConfig> &configs)
    : settings_(std::move(settings)),
      table_(configs, settings_.journal.get(), settings_.log, settings_.maxQueue) {
  if (settings_.client == nullptr) settings_.client = &net::defaultHttpClient();
  // Runs after the client default is filled in, since the HTTP link is built on that client.
  if (!settings_.link)
    settings_.link = httpSlotLink(*settings_.client, settings_.slotTimeout, settings_.slotKey);
}

// A std::thread that is still joinable when destroyed ends the program, so timer_ is settled
// first.
Dispatcher::~Dispatcher() { stopDrainTimer(); }

std::string Dispatcher::restore(const StoredState &state) {
  std::string line = table_.restore(state);
  log().line(line);
  return line;
}

std::map<std::string, slotState> Dispatcher::slotsSnapshot() const { return table_.slots(); }

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::vector<queuedWork> copy;
  for (const auto &work : table_.queue())
    copy.push_back(*work);
  return copy;
}

Result<void> Dispatcher::verifySlotIdentity(const SlotConfig &slot) const {
  return settings_.link->verifySlotIdentity(slot);
}

Result<void> Dispatcher::postToSlot(const SlotConfig &slot, std::string_view body) const {
  return settings_.link->postToSlot(slot, body);
}

void Dispatcher::startDrain() {
  {
    // Counted before the thread exists, so a waiter cannot see zero between this call and the
    // start of the pass.
    std::lock_guard<std::mutex> lock(backgroundMu_);
    ++background_;
  }
  auto self = shared_from_this();
  auto run = [self] {
    self->tryDrainQueue();
    std::lock_guard<std::mutex> lock(self->backgroundMu_);
    if (--self->background_ == 0) self->backgroundIdle_.notify_all();
  };
  try {
    // The thread gets a copy of run, which leaves run callable in the catch below.
    std::thread(run).detach();
  } catch (const std::system_error &) {
    run(); // no thread to be had: drain here rather than not at all
  }
}

bool Dispatcher::waitBackgroundIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(backgroundMu_);
  return backgroundIdle_.wait_until(lock, deadline, [&] { return background_ == 0; });
}

struct Dispatcher::TimerState {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
};

void Dispatcher::startDrainTimer(std::chrono::milliseconds interval) {
  if (interval.count() <= 0 || timer_.joinable()) return;
  timerState_ = std::make_shared<TimerState>();
  // The thread holds the dispatcher only while it drains, and its own
  // state apart, so the last reference may go on it.
  timer_ = std::thread([state = timerState_, weak = weak_from_this(), interval] {
    std::unique_lock<std::mutex> lock(state->mu);
    while (!state->wake.wait_for(lock, interval, [&] { return state->stopping; })) {
      // Unlocked so that stopDrainTimer can set the flag during a drain. self is gone before the
      // lock is taken again: if it was the last reference, the destructor runs here and needs this
      // mutex.
      lock.unlock();
      if (auto self = weak.lock()) {
        // Each run moves one request: go on while they succeed.
        while (!self->table_.queueEmpty() && self->drainOnce()) {
        }
      }
      lock.lock();
    }
  });
}

void Dispatcher::stopDrainTimer() {
  if (!timerState_) return;
  {
    std::lock_guard<std::mutex> lock(timerState_->mu);
    timerState_->stopping = true;
  }
  timerState_->wake.notify_all();
  if (!timer_.joinable()) return;
  // True when the destructor runs on the timer thread, which cannot join itself. Detached, it
  // finds stopping set at its next wait and leaves, using only the state it shares.
  if (timer_.get_id() == std::this_thread::get_id()) {
    timer_.detach();
  } else {
    timer_.join();
  }
}

void Dispatcher::postCommentLogged(const slot::wakeupEvent &evt, const std::string &body,
                                   std::string_view failureLog) {
  if (auto ok = settings_.commenter->PostComment(evt.repo, evt.issue, body); !ok) {
    settings_.log.printf("dispatcher: {} failed: {}", failureLog, ok.error().message());
  }
}

std::string Dispatcher::dispatchMessageFor(const slot::wakeupEvent &evt,
                                           const std::string &intent) const {
  return slot::writeDispatchMessage({.dispatcherUrl = settings_.selfURL,
                                     .intent = intent,
                                     .issue = evt.issue,
                                     .repo = evt.repo,
                                     .title = evt.title,
                                     .user = evt.user});
}

} // namespace quarn::dispatcher
