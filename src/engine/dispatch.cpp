// Where a request goes: dispatchIssue (follow-up, free slot or queue),
// tryDrainQueue (the oldest queued request to a free slot) and
// stopSlotForIssue (tell the slot on an issue to stop, and release it).
// Each takes the issue's turn, contacts slots without the table's lock and
// records the outcome in the table afterwards.
#include "engine/dispatcher.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "core/quote.hpp"
#include "engine/authors.hpp"

namespace quarn::dispatcher {

Dispatcher::Turn::Turn(Dispatcher &dispatcher, IssueKey issue)
    : dispatcher_(dispatcher), issue_(std::move(issue)),
      ticket_(dispatcher_.table_.joinLine(issue_)) {
  dispatcher_.table_.waitTurn(issue_, ticket_);
}

Dispatcher::Turn::~Turn() {
  if (dispatcher_.table_.leaveLine(issue_, ticket_)) dispatcher_.startDrain();
}

void Dispatcher::dispatchIssue(const slot::wakeupEvent &evt, const std::string &intent,
                               WallClock::time_point arrived) {
  const Turn turn(*this, {evt.repo, evt.issue});
  dispatchInTurn(evt, intent, arrived);
}

bool Dispatcher::handOver(const SlotConfig &slot, const slot::wakeupEvent &evt,
                          const std::string &message, std::string_view kind,
                          const std::function<bool()> &undo) {
  const std::string_view during = kind == kEventDrain ? "queue drain: " : "";
  ContactResult done = verifySlotIdentity(slot);
  if (!done) {
    settings_.log.printf("dispatcher: {}slot {} identity check failed: {}", during, slot.Name,
                         done.error().message());
  } else if (done = postToSlot(slot, message); !done) {
    settings_.log.printf("dispatcher: {}slot {} unreachable: {}", during, slot.Name,
                         done.error().message());
  }
  if (done) return true;
  noteContactFailure(slot.Name, done.error(), kind, &evt);
  if (undo()) startDrain();
  return false;
}

bool Dispatcher::followUpInTurn(const slot::wakeupEvent &evt, const std::string &intent,
                                WallClock::time_point arrived) {
  const auto sticky = table_.slotOnIssue({evt.repo, evt.issue});
  if (!sticky) return false;
  const std::string &name = sticky->Name;
  if (auto posted = postToSlot(*sticky, dispatchMessageFor(evt, intent)); !posted) {
    settings_.log.printf("dispatcher: sticky slot {} unreachable: {}", name,
                         posted.error().message());
    noteContactFailure(name, posted.error(), kEventRequest, &evt);
    return true;
  }
  settings_.log.printf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}",
                       evt.issue, evt.repo, name);
  noteAccepted(DispatchKind::followUp, name, evt, arrived);
  postCommentLogged(evt, followUpComment(name, intent), "post follow-up ack comment",
                    kEventRequest);
  return true;
}

void Dispatcher::dispatchInTurn(const slot::wakeupEvent &evt, const std::string &intent,
                                WallClock::time_point arrived) {
  if (followUpInTurn(evt, intent, arrived)) return;
  // An issue already waiting keeps its place in the queue with the newer
  // request: handing it a slot now would leave its older entry to be handed
  // a second slot.
  if (table_.updateQueued(evt, intent)) {
    settings_.log.printf("dispatcher: updated queued intent for issue={} repo={}", evt.issue,
                         evt.repo);
    noteEvent(kEventRequest, evt, kOutcomeUpdated);
    postCommentLogged(evt, queueUpdatedComment(intent), "post queue-update-ack comment",
                      kEventRequest);
    startDrain();
    return;
  }
  const std::string message = dispatchMessageFor(evt, intent);
  std::vector<std::string> tried;
  while (const auto slot = table_.reserve({evt.repo, evt.issue}, tried)) {
    const std::string &name = slot->Name;
    tried.push_back(name);
    if (!handOver(*slot, evt, message, kEventRequest, [&] { return table_.undoReserve(name); })) {
      continue;
    }
    // A slot that reported this work done meanwhile stays free.
    const bool finished = table_.assign(name, evt, intent);
    settings_.log.printf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo,
                         name);
    noteAccepted(DispatchKind::newRequest, name, evt, arrived);
    postCommentLogged(evt, pickedUpComment(name, intent), "post ack comment", kEventRequest);
    if (finished) startDrain();
    return;
  }
  queueInTurn(evt, intent);
}

void Dispatcher::queueInTurn(const slot::wakeupEvent &evt, const std::string &intent) {
  const Logger &log = settings_.log;
  std::size_t length = 0;
  switch (table_.queueRequest(evt, intent, &length)) {
  case QueueOutcome::updated:
    log.printf("dispatcher: updated queued intent for issue={} repo={}", evt.issue, evt.repo);
    noteEvent(kEventRequest, evt, kOutcomeUpdated);
    postCommentLogged(evt, queueUpdatedComment(intent), "post queue-update-ack comment",
                      kEventRequest);
    return;
  case QueueOutcome::queued:
    log.printf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo, length);
    metrics_.countQueued();
    noteEvent(kEventRequest, evt, kOutcomeQueued);
    postCommentLogged(evt, std::string(kQueuedComment), "post queued-ack comment", kEventRequest);
    return;
  case QueueOutcome::full:
    log.printf("dispatcher: queue full ({} requests), refused request for issue={} repo={}", length,
               evt.issue, evt.repo);
    noteRefused(kEventRequest, evt, RefusalReason::queueFull);
    postCommentLogged(evt, std::string(kQueueFullComment), "post queue-full comment",
                      kEventRequest);
    return;
  }
}

void Dispatcher::tryDrainQueue() { (void)drainOnce(); }

bool Dispatcher::admitsRestored(const queuedWork &work) {
  if (!work.restored || !settings_.authors) return true;
  const slot::wakeupEvent &evt = work.evt;
  std::string reason = "an ignored user";
  if (!settings_.authors->ignores(evt.user)) {
    const AuthorCheck verdict = settings_.authors->check(evt.repo, evt.user);
    if (verdict.allowed) return true;
    reason = verdict.reason;
  }
  settings_.log.printf("dispatcher: queue drain: dropped restored request from {} on issue={} "
                       "repo={}: {}",
                       quote(evt.user), evt.issue, evt.repo, reason);
  noteRefused(kEventDrain, evt, RefusalReason::author);
  return false;
}

bool Dispatcher::drainOnce() {
  const Logger &log = settings_.log;
  std::optional<SlotTable::Taken> taken;
  // A request read back from the state file goes to a slot only if its
  // author may command the agents now.
  while ((taken = table_.takeOldest()) && !admitsRestored(*taken->work)) {
    if (table_.dropTaken(*taken)) startDrain();
  }
  if (!taken) return false;
  const std::string &name = taken->slot.Name;
  const queuedWork &work = *taken->work;
  if (!handOver(taken->slot, work.evt, dispatchMessageFor(work.evt, intentOf(work)), kEventDrain,
                [&] { return table_.putBack(*taken); })) {
    return false;
  }
  // A slot that reported this work done meanwhile stays free.
  const bool finished = table_.assignTaken(*taken);
  log.printf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work.evt.issue,
             work.evt.repo, name);
  // Its time runs from when it was queued, which is when its event arrived.
  noteAccepted(DispatchKind::drain, name, work.evt, work.queuedAt);
  postCommentLogged(work.evt, pickedUpComment(name, intentOf(work)), "post queue-drain ack",
                    kEventDrain);
  if (finished) startDrain();
  return true;
}

void Dispatcher::stopSlotForIssue(const std::string &repo, std::int64_t issue) {
  const Turn turn(*this, {repo, issue});
  stopInTurn({.repo = repo, .issue = issue}, kEventClosed);
}

void Dispatcher::stopInTurn(const slot::wakeupEvent &evt, std::string_view kind) {
  const Logger &log = settings_.log;
  const std::string &repo = evt.repo;
  const std::int64_t issue = evt.issue;
  const auto slot = table_.slotOnIssue({repo, issue});
  if (!slot) {
    log.printf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
    // A stop command is carried out all the same (a queued request is gone);
    // a closed pull request without a slot changes nothing.
    if (kind == kEventStop) noteEvent(kind, evt, kOutcomeStopped);
    return;
  }
  const std::string message = slot::writeStopMessage({.issue = issue, .repo = repo});
  if (auto ok = postToSlot(*slot, message); !ok) {
    log.printf("dispatcher: stop signal to slot {} failed: {}", slot->Name, ok.error().message());
    noteContactFailure(slot->Name, ok.error(), kind, &evt);
  } else {
    table_.contactSucceeded(slot->Name);
  }
  // A free notice that came in meanwhile has released it already.
  (void)table_.releaseAfterStop(slot->Name, {repo, issue});
  log.printf("dispatcher: slot {} marked free after stop", slot->Name);
  noteEvent(kind, evt, kOutcomeStopped);
  startDrain();
}

} // namespace quarn::dispatcher
