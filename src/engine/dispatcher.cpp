/*
 * Runs the dispatcher's background drains and periodic drain, handles free notices and broadcasts,
 * and keeps the records behind status and metrics. When a slot is released, startDrain runs a
 * drain on a detached thread that holds a reference to the dispatcher, while the timer thread
 * holds a weak one between drains. Results of slot contacts go through noteAccepted or
 * noteContactFailure, which keep the table, the metrics and the event log in step. The object must
 * already be owned by a shared_ptr when a drain or the timer starts, because both take their
 * references from it.
 */
#include "engine/dispatcher.hpp"

#include <system_error>

namespace quarn::dispatcher {

// Shared ownership from the start is what lets startDrain call shared_from_this; make_shared also
// needs the constructor to be public.
std::shared_ptr<Dispatcher> Dispatcher::create(DispatcherSettings settings,
                                               const std::vector<SlotConfig> &slots) {
  return std::make_shared<Dispatcher>(std::move(settings), slots);
}

// table_ is built from the member settings_, not from the moved-from parameter, which works
// because settings_ is declared before it. That order also destroys the table first, so the raw
// journal pointer it is given stays valid for its whole life.
Dispatcher::Dispatcher(DispatcherSettings settings, const std::vector<SlotConfig> &configs)
    : settings_(std::move(settings)), table_(configs, settings_.journal.get(), settings_.log,
                                             settings_.maxQueue, settings_.maxQueueBytes) {
  // The client must be settled before the link, which is built from a reference to it.
  if (settings_.client == nullptr) settings_.client = &net::defaultHttpClient();
  if (!settings_.link)
    settings_.link = httpSlotLink(*settings_.client, settings_.slotTimeout, settings_.slotKey);
  // The table lives as long as this object and starts turns only while it does.
  table_.startTurnsWith([this](SlotTable::TurnJob job) { startJob(std::move(job)); });
}

// This may run on the timer thread itself, when that thread drops the last reference after a
// drain; stopDrainTimer has a branch for it.
Dispatcher::~Dispatcher() { stopDrainTimer(); }

std::string Dispatcher::restore(const StoredState &state) {
  for (const EventRecord &event : state.events)
    events_.add(event);
  std::string line = table_.restore(state);
  log().line(line);
  return line;
}

std::map<std::string, slotState> Dispatcher::slotsSnapshot() const { return table_.slots(); }

// Queue entries are shared with the table and must not change, so each is copied before its intent
// is replaced by what intentOf gives.
std::vector<queuedWork> Dispatcher::queueSnapshot() const {
  std::vector<queuedWork> copy;
  for (const auto &work : table_.queue()) {
    copy.push_back(*work);
    copy.back().intent = intentOf(*work);
  }
  return copy;
}

ContactResult Dispatcher::verifySlotIdentity(const SlotConfig &slot) const {
  return settings_.link->verifySlotIdentity(slot);
}

ContactResult Dispatcher::postToSlot(const SlotConfig &slot, std::string_view body) const {
  return settings_.link->postToSlot(slot, body);
}

SlotTable::FreeResult Dispatcher::slotFree(const std::string &name,
                                           std::optional<std::int64_t> issue) {
  auto result = table_.freeNotice(name, issue);
  switch (result.outcome) {
  case FreeOutcome::unknownSlot:
    break;
  case FreeOutcome::busyElsewhere:
    // Reading *issue relies on the table giving this outcome only for a notice that names an
    // issue.
    log().printf("dispatcher: refused free notice for slot {} naming issue={}: it is busy on "
                 "issue={} repo={}",
                 name, *issue, result.issue.second, result.issue.first);
    break;
  case FreeOutcome::ignored:
    log().printf("dispatcher: ignored free notice for slot {}: it is being handed issue={} "
                 "repo={}, the notice is about earlier work",
                 name, result.issue.second, result.issue.first);
    break;
  case FreeOutcome::deferred:
    // The hand-over under way ends with the slot free, and drains then.
    log().printf("dispatcher: slot {} marked free", name);
    break;
  case FreeOutcome::released:
    log().printf("dispatcher: slot {} marked free", name);
    // Without a repository there is no issue to note the event under, but the slot is free all the
    // same and the drain still starts.
    if (!result.issue.first.empty()) {
      noteEvent(kEventFree, {.repo = result.issue.first, .issue = result.issue.second},
                freed(name));
    }
    startDrain();
    break;
  }
  return result;
}

// Slots are contacted one after another: a slow one delays those behind it, and a failed one does
// not end the loop.
Dispatcher::BroadcastCount Dispatcher::broadcast(std::string_view message) {
  // Names and URLs never change: no lock to copy them.
  BroadcastCount count;
  for (const SlotConfig &slot : table_.configs()) {
    if (auto ok = postToSlot(slot, message); !ok) {
      log().printf("dispatcher: broadcast to slot {} failed: {}", slot.Name, ok.error().message());
      // With no event, the failure is counted and the slot marked, but nothing is added to the
      // event log.
      noteContactFailure(slot.Name, ok.error(), {}, nullptr);
      ++count.failed;
    } else {
      table_.contactSucceeded(slot.Name);
      ++count.sent;
    }
  }
  log().printf("dispatcher: broadcast sent={} failed={}", count.sent, count.failed);
  return count;
}

void Dispatcher::startDrain() {
  {
    // Counted before the thread exists, so waitBackgroundIdle cannot see zero between this call
    // and the start of the drain.
    std::lock_guard<std::mutex> lock(backgroundMu_);
    ++background_;
  }
  // The thread is detached, so this captured reference is what keeps the dispatcher alive until
  // the drain ends.
  auto self = shared_from_this();
  auto run = [self] {
    self->tryDrainQueue();
    std::lock_guard<std::mutex> lock(self->backgroundMu_);
    // A drain that starts another has it counted before its own count is taken off: the number
    // goes 1, 2, 1, 0 and does not touch zero in between.
    if (--self->background_ == 0) self->backgroundIdle_.notify_all();
  };
  try {
    // run is passed as a copy, so it is still whole for the fallback below.
    std::thread(run).detach();
  } catch (const std::system_error &) {
    run(); // no thread to be had: drain here rather than not at all
  }
}

void Dispatcher::startJob(std::function<void()> job) {
  // What the job holds goes here, after the lock, also when the pool could
  // not take it: an event's work that goes unrun answers 503 and leaves its
  // line as it goes, which may start another job.
  // A job that throws ends there; what it held answers as it goes.
  std::function<void()> guarded = [job = std::move(job)] {
    try {
      job();
    } catch (...) {
    }
  };
  // Copying a std::function copies its captures, so shared ones outlive submit. Being declared
  // before the lock, this copy is destroyed after the unlock; a destructor that started another
  // job while workMu_ was held would deadlock, as the mutex is not recursive.
  const std::function<void()> kept = guarded;
  std::lock_guard<std::mutex> lock(workMu_);
  (void)work_.submit(std::move(guarded));
}

// The condition is tested before waiting, so an idle dispatcher gives true even when the deadline
// has passed. False means a drain was still counted at the deadline.
bool Dispatcher::waitBackgroundIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(backgroundMu_);
  return backgroundIdle_.wait_until(lock, deadline, [&] { return background_ == 0; });
}

// Owned jointly by the dispatcher and the timer thread, so the mutex and condition stay valid for
// a thread that outlives the dispatcher. stopping is guarded by mu.
struct Dispatcher::TimerState {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
};

// A call while a timer runs does nothing. Once stopDrainTimer has joined the thread, a new call
// starts over with a fresh state whose stopping is false.
void Dispatcher::startDrainTimer(std::chrono::milliseconds interval) {
  if (interval.count() <= 0 || timer_.joinable()) return;
  timerState_ = std::make_shared<TimerState>();
  // The thread holds the dispatcher only while it drains, and its own
  // state apart, so the last reference may go on it.
  timer_ = std::thread([state = timerState_, weak = weak_from_this(), interval] {
    std::unique_lock<std::mutex> lock(state->mu);
    // wait_for gives false when the interval passes without a stop, so the body runs after each
    // interval and the loop ends once stopping is set.
    while (!state->wake.wait_for(lock, interval, [&] { return state->stopping; })) {
      // Let go during the drain, which contacts slots and may take long. It must also be free when
      // self goes out of scope: if that was the last reference, the destructor runs here and
      // stopDrainTimer locks this same mutex.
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
    // Set under the lock, so the timer cannot test the flag, miss the notification and then sleep
    // for another interval.
    std::lock_guard<std::mutex> lock(timerState_->mu);
    timerState_->stopping = true;
  }
  timerState_->wake.notify_all();
  if (!timer_.joinable()) return;
  // A thread cannot join itself, and destroying a joinable std::thread ends the process. Detached,
  // the timer returns to its loop, sees stopping and ends, touching only its own state. From
  // another thread, the join waits for a drain under way.
  if (timer_.get_id() == std::this_thread::get_id()) {
    timer_.detach();
  } else {
    timer_.join();
  }
}

// A failed comment does not undo the dispatch or queueing it reports, and the caller is not told
// of it.
void Dispatcher::postCommentLogged(const slot::wakeupEvent &evt, const std::string &body,
                                   std::string_view failureLog, std::string_view kind) {
  if (auto ok = settings_.commenter->PostComment(evt.repo, evt.issue, body); !ok) {
    settings_.log.printf("dispatcher: {} failed: {}", failureLog, ok.error().message());
    noteCommentFailure(kind, evt);
  }
}

// --- counting and noting ---

void Dispatcher::noteEvent(std::string_view kind, const slot::wakeupEvent &evt,
                           std::string outcome) {
  EventRecord event{.time = WallClock::now(),
                    .kind = std::string(kind),
                    .issue = evt.issue,
                    .repo = evt.repo,
                    .user = evt.user,
                    .outcome = std::move(outcome)};
  // Kept in the state file too, so that a restart shows them; a failure is
  // logged once until a write works again.
  if (settings_.journal) {
    if (auto kept = settings_.journal->addEvent(event); !kept) {
      // exchange gives the previous value, so of several threads failing at once just one logs.
      // Two failures, a success and another failure give two log lines.
      if (!eventWriteFailed_.exchange(true)) {
        settings_.log.printf("dispatcher: state file event write failed: {}",
                             kept.error().message());
      }
    } else {
      eventWriteFailed_ = false;
    }
  }
  // Last because it moves the event away; a failed journal write does not keep the event out of
  // the log in memory.
  events_.add(std::move(event));
}

void Dispatcher::noteAccepted(DispatchKind kind, const std::string &slot,
                              const slot::wakeupEvent &evt, WallClock::time_point arrived) {
  table_.contactSucceeded(slot);
  metrics_.countDispatch(kind);
  metrics_.observeAcceptance(WallClock::now() - arrived);
  // A drained request gets the same outcome text as a new one; the event kind tells them apart.
  switch (kind) {
  case DispatchKind::newRequest:
    return noteEvent(kEventRequest, evt, dispatchedTo(slot));
  case DispatchKind::followUp:
    return noteEvent(kEventRequest, evt, followUpTo(slot));
  case DispatchKind::drain:
    return noteEvent(kEventDrain, evt, dispatchedTo(slot));
  }
}

void Dispatcher::noteContactFailure(const std::string &slot, const ContactError &error,
                                    std::string_view kind, const slot::wakeupEvent *evt) {
  metrics_.countSlotContactFailure(contactProblemName(error.problem));
  table_.contactFailed(slot, {.time = WallClock::now(), .reason = error.message()});
  if (evt != nullptr) noteEvent(kind, *evt, kOutcomeContactFailed);
}

void Dispatcher::noteCommentFailure(std::string_view kind, const slot::wakeupEvent &evt) {
  metrics_.countCommentFailure();
  noteEvent(kind, evt, kOutcomeCommentFailed);
}

void Dispatcher::noteRefused(std::string_view kind, const slot::wakeupEvent &evt,
                             RefusalReason reason) {
  metrics_.countRefused(reason);
  noteEvent(kind, evt, kOutcomeRefused);
}

StatusSnapshot Dispatcher::statusSnapshot() const {
  // The table's part at one moment; the rest is made after its lock is let go.
  SlotTable::StatusParts parts = table_.statusParts();
  // Each trailing slash is cut, so "host//" becomes "host" and a value of slashes alone becomes
  // empty.
  std::string_view forgejo = settings_.forgejoURL;
  while (!forgejo.empty() && forgejo.back() == '/')
    forgejo.remove_suffix(1);
  // Counters and events are read after the table's snapshot, so they may already include a change
  // that the slots and queue shown here do not.
  StatusSnapshot status{.version = settings_.version,
                        .forgejoUrl = std::string(forgejo),
                        .startedAt = startedAt_,
                        .now = WallClock::now(),
                        .slots = std::move(parts.slots),
                        .counters = metrics_.counters(),
                        .events = events_.newestFirst()};
  for (SlotStatus &slot : status.slots) {
    if (slot.assignment) slot.assignment->intent = cutIntent(slot.assignment->intent);
  }
  status.queue.reserve(parts.queue.size());
  for (const auto &work : parts.queue) {
    // Only what /status shows of it.
    status.queue.push_back(
        {.evt = {.repo = work->evt.repo, .issue = work->evt.issue, .user = work->evt.user},
         .intent = cutIntent(intentOf(*work)),
         .queuedAt = work->queuedAt});
  }
  return status;
}

std::string Dispatcher::metricsText() const {
  const SlotTable::StatusParts parts = table_.statusParts();
  // The gauges need no more of a queued request than its time.
  std::vector<queuedWork> times(parts.queue.size());
  // One entry for each queued request keeps the queue's length as well, without copying the text
  // of its events.
  for (std::size_t i = 0; i < parts.queue.size(); ++i)
    times[i].queuedAt = parts.queue[i]->queuedAt;
  return metrics_.render(gaugesOf(parts.slots, times, WallClock::now()));
}

// The intent is passed apart from the event because a drain sends what intentOf gives for the
// queued entry.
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
