// Where a request goes: dispatchIssue (follow-up, free slot or queue),
// tryDrainQueue (the oldest queued request to a free slot) and
// stopSlotForIssue (tell the slot on an issue to stop, and release it).
#include "dispatcher/dispatcher.hpp"

#include <algorithm>
#include <utility>

namespace quarn::dispatcher {

void Dispatcher::dispatchIssue(const slot::wakeupEvent &evt, const std::string &intent) {
  const Logger &log = settings_.log;
  const std::string message = dispatchMessageFor(evt, intent);

  std::unique_lock<std::mutex> lock(mu);
  if (slotState *sticky = slotOnIssueLocked(evt.repo, evt.issue)) {
    auto posted = postToSlot(*sticky, message);
    lock.unlock();
    const std::string &name = sticky->Config.Name;
    if (!posted) {
      log.printf("dispatcher: sticky slot {} unreachable: {}", name, posted.error().message());
      return;
    }
    log.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.issue,
               evt.repo, name);
    postCommentLogged(evt, followUpComment(name, intent), "post follow-up ack comment");
    return;
  }

  for (slotState *slot : freeSlotsLocked()) {
    const std::string &name = slot->Config.Name;
    if (auto ok = verifySlotIdentity(*slot); !ok) {
      log.printf("dispatcher: slot {} identity check failed: {}", name, ok.error().message());
      continue;
    }
    if (auto ok = postToSlot(*slot, message); !ok) {
      log.printf("dispatcher: slot {} unreachable: {}", name, ok.error().message());
      continue;
    }
    slot->Status = kBusy;
    slot->AssignedIssue = evt.issue;
    slot->AssignedRepo = evt.repo;
    slot->AssignedAt = Clock::now();
    lock.unlock();
    log.printf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo, name);
    postCommentLogged(evt, pickedUpComment(name, intent), "post ack comment");
    return;
  }

  const auto queued = std::find_if(queue.begin(), queue.end(), [&](const queuedWork &w) {
    return w.Evt.repo == evt.repo && w.Evt.issue == evt.issue;
  });
  if (queued != queue.end()) {
    queued->Evt = evt;
    queued->Intent = intent;
    lock.unlock();
    log.printf("dispatcher: updated queued intent for issue={} repo={}", evt.issue, evt.repo);
    postCommentLogged(evt, queueUpdatedComment(intent), "post queue-update-ack comment");
    return;
  }
  queue.push_back({evt, intent});
  const std::size_t length = queue.size();
  lock.unlock();
  log.printf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo, length);
  postCommentLogged(evt, std::string(kQueuedComment), "post queued-ack comment");
}

namespace {

// The identity check and the request to a slot taken for a queued request;
// each failure is logged.
Result<void> handOverQueued(const Dispatcher &dispatcher, const slotState &slot,
                            const std::string &message) {
  const Logger &log = dispatcher.log();
  if (auto ok = dispatcher.verifySlotIdentity(slot); !ok) {
    log.printf("dispatcher: queue drain: slot {} identity check failed: {}", slot.Config.Name,
               ok.error().message());
    return ok;
  }
  if (auto ok = dispatcher.postToSlot(slot, message); !ok) {
    log.printf("dispatcher: queue drain: slot {} unreachable: {}", slot.Config.Name,
               ok.error().message());
    return ok;
  }
  return {};
}

// Puts a request whose hand-over failed back at the front, with `mu` held.
// A request for the same issue that came in meanwhile was queued anew: it
// keeps this entry's place and carries the newer intent, so the issue
// still has one entry.
void requeueAtFront(std::deque<queuedWork> &queue, queuedWork work) {
  const auto newer = std::find_if(queue.begin(), queue.end(), [&](const queuedWork &w) {
    return w.Evt.repo == work.Evt.repo && w.Evt.issue == work.Evt.issue;
  });
  if (newer != queue.end()) {
    work = std::move(*newer);
    queue.erase(newer);
  }
  queue.push_front(std::move(work));
}

} // namespace

void Dispatcher::tryDrainQueue() {
  const Logger &log = settings_.log;
  std::unique_lock<std::mutex> lock(mu);
  if (queue.empty()) return;
  const std::vector<slotState *> free = freeSlotsLocked();
  if (free.empty()) return;
  slotState &slot = *free.front();
  queuedWork work = std::move(queue.front());
  queue.pop_front();
  // The slot is ours until the hand-over ends, though it still shows "free".
  slot.drainReserved = true;
  lock.unlock();

  const std::string &name = slot.Config.Name;
  const auto handOver = handOverQueued(*this, slot, dispatchMessageFor(work.Evt, work.Intent));

  lock.lock();
  slot.drainReserved = false;
  // A free notice that came in meanwhile was answered by a drain that could
  // not use this slot; one more drain makes up for it.
  const bool freedMeanwhile = std::exchange(slot.freedWhileReserved, false);
  if (!handOver) {
    requeueAtFront(queue, std::move(work));
    lock.unlock();
    if (freedMeanwhile) startDrain();
    return;
  }
  // A slot that reported itself free after receiving the request has
  // finished with it already, as it would have after a direct dispatch.
  if (!freedMeanwhile) {
    slot.Status = kBusy;
    slot.AssignedIssue = work.Evt.issue;
    slot.AssignedRepo = work.Evt.repo;
    slot.AssignedAt = Clock::now();
  }
  lock.unlock();

  log.printf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.Evt.issue,
             work.Evt.repo, name);
  postCommentLogged(work.Evt, pickedUpComment(name, work.Intent), "post queue-drain ack");
  if (freedMeanwhile) startDrain();
}

void Dispatcher::stopSlotForIssue(const std::string &repo, std::int64_t issue) {
  const Logger &log = settings_.log;
  const std::string message = slot::writeStopMessage({.issue = issue, .repo = repo});
  std::unique_lock<std::mutex> lock(mu);
  slotState *slot = slotOnIssueLocked(repo, issue);
  if (slot == nullptr) {
    lock.unlock();
    log.printf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    return;
  }
  const std::string &name = slot->Config.Name;
  if (auto ok = postToSlot(*slot, message); !ok) {
    log.printf("dispatcher: stop signal to slot {} failed: {}", name, ok.error().message());
  }
  slot->Status = kFree;
  slot->AssignedIssue = 0;
  slot->AssignedRepo.clear();
  log.printf("dispatcher: slot {} marked free after stop", name);
  lock.unlock();
  startDrain();
}

} // namespace quarn::dispatcher
