#include "dispatcher/dispatcher.hpp"

#include <system_error>
#include <thread>

namespace quarn::dispatcher {

std::shared_ptr<Dispatcher> Dispatcher::create(DispatcherSettings settings,
                                               const std::vector<SlotConfig> &slots) {
  return std::make_shared<Dispatcher>(std::move(settings), slots);
}

Dispatcher::Dispatcher(DispatcherSettings settings, const std::vector<SlotConfig> &configs)
    : settings_(std::move(settings)) {
  if (settings_.client == nullptr) settings_.client = &net::defaultHttpClient();
  for (const SlotConfig &config : configs) {
    slots[config.Name] = slotState{.Config = config};
  }
  for (auto &[name, state] : slots)
    walkOrder_.push_back(&state);
}

std::map<std::string, slotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return slots;
}

std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return {queue.begin(), queue.end()};
}

std::vector<slotState *> Dispatcher::freeSlotsLocked() {
  std::vector<slotState *> free;
  const std::size_t n = walkOrder_.size();
  if (n == 0) return free;
  const std::size_t start = walkStart_++ % n;
  for (std::size_t i = 0; i < n; ++i) {
    slotState *slot = walkOrder_[(start + i) % n];
    if (slot->Status == kFree && !slot->drainReserved) free.push_back(slot);
  }
  return free;
}

slotState *Dispatcher::slotOnIssueLocked(std::string_view repo, std::int64_t issue) {
  for (slotState *slot : walkOrder_) {
    if (slot->Status == kBusy && slot->AssignedRepo == repo && slot->AssignedIssue == issue) {
      return slot;
    }
  }
  return nullptr;
}

void Dispatcher::startDrain() {
  {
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
    std::thread(run).detach();
  } catch (const std::system_error &) {
    run(); // no thread to be had: drain here rather than not at all
  }
}

bool Dispatcher::waitBackgroundIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(backgroundMu_);
  return backgroundIdle_.wait_until(lock, deadline, [&] { return background_ == 0; });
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
