/*
 * Tracks in memory which slots are free, reserved or busy, which requests wait in the queue, and
 * who may currently decide about an issue. A request reaches a slot through a reservation: reserve
 * is closed by assign or undoReserve, takeOldest by assignTaken, putBack or dropTaken. Tickets put
 * decisions about one issue in a line, so they happen one after another. The mutex guards this
 * changing state, and methods ending in Locked expect it to be held. Changes go to the journal
 * under that same lock, after memory has changed; turn jobs are started after it is released.
 */
#include "engine/slot_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "core/quote.hpp"
#include "engine/intake.hpp"

namespace quarn::dispatcher {
namespace {

IssueKey keyOf(const slot::wakeupEvent &evt) { return {evt.repo, evt.issue}; }

// Whether the slot is busy on the issue.
bool busyOn(const slotState &s, const IssueKey &issue) {
  return s.status == kBusy && s.assignment && s.assignment->repo == issue.first &&
         s.assignment->issue == issue.second;
}

StateChange queueRemoveChange(const IssueKey &issue) {
  return {.kind = StateChange::Kind::queueRemove, .repo = issue.first, .issue = issue.second};
}

} // namespace

// An empty stored intent means that the comment yields it, the short form queuedWorkFor creates.
// Code that needs the text must go through here and not read the field.
std::string intentOf(const queuedWork &work) {
  if (!work.intent.empty()) return work.intent;
  return requestIntent(work.evt.comment);
}

queuedWork queuedWorkFor(const slot::wakeupEvent &evt, const std::string &intent,
                         WallClock::time_point queuedAt) {
  queuedWork work{.evt = evt, .intent = intent, .queuedAt = queuedAt};
  // Text that the comment yields anyway is not stored twice. If the comment gives "fix it" and the
  // intent is "fix it", the field is emptied and queuedBytes counts the text once, within the
  // comment.
  if (requestIntent(evt.comment) == intent) work.intent.clear();
  return work;
}

// Counts the text alone, not the fixed size of the structures. The result is added on entry and
// subtracted on removal, so a request must not change while it is in the queue, or queueBytes_
// would drift.
std::size_t queuedBytes(const queuedWork &work) {
  const slot::wakeupEvent &e = work.evt;
  return e.event.size() + e.repo.size() + e.title.size() + e.user.size() + e.comment.size() +
         e.branch.size() + e.status.size() + work.intent.size();
}

SlotTable::SlotTable(const std::vector<SlotConfig> &configs, StateJournal *journal, Logger log,
                     std::size_t maxQueue, std::size_t maxQueueBytes)
    : log_(std::move(log)), journal_(journal), maxQueue_(maxQueue), maxQueueBytes_(maxQueueBytes) {
  for (const SlotConfig &config : configs) {
    // Of two configurations with the same name the later one replaces the earlier, leaving one
    // slot.
    slots_[config.Name] = Slot{.state = slotState{.Config = config}};
  }
  // The walk order holds pointers into slots_, so it is built after the map is filled, and slots
  // must not be added or removed afterwards.
  for (auto &[name, slot] : slots_)
    walkOrder_.push_back(&slot);
}

// --- snapshots ---

std::map<std::string, slotState> SlotTable::slots() const { return slotsAndQueueLength().first; }

// Both parts are copied under one lock, so the queue length belongs to the same moment as the slot
// states.
std::pair<std::map<std::string, slotState>, std::size_t> SlotTable::slotsAndQueueLength() const {
  std::pair<std::map<std::string, slotState>, std::size_t> copy;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto &[name, slot] : slots_)
    copy.first.emplace(name, slot.state);
  copy.second = queue_.size();
  return copy;
}

// Copies pointers, not requests. The snapshot stays valid and unchanged later, because an update
// puts a new object into the queue instead of editing the old one.
std::vector<std::shared_ptr<const queuedWork>> SlotTable::queue() const {
  std::vector<std::shared_ptr<const queuedWork>> copy;
  std::lock_guard<std::mutex> lock(mu);
  copy.reserve(queue_.size());
  copy.assign(queue_.begin(), queue_.end());
  return copy;
}

// Takes no lock: the walk order and each slot's Config are set in the constructor and not written
// by the other methods here.
std::vector<SlotConfig> SlotTable::configs() const {
  std::vector<SlotConfig> copy;
  for (const Slot *slot : walkOrder_)
    copy.push_back(slot->state.Config);
  return copy;
}

bool SlotTable::queueEmpty() const {
  std::lock_guard<std::mutex> lock(mu);
  return queue_.empty();
}

// --- turns ---

void SlotTable::startTurnsWith(std::function<void(TurnJob)> starter) {
  // Written without the lock, so it has to be set before other threads use the lines. Starting a
  // job with no starter set would throw std::bad_function_call.
  startTurn_ = std::move(starter);
}

// Takes a place at the end of the issue's line, creating the line if there is none. Each ticket
// must be given back through leaveLine, or those behind it wait forever.
std::uint64_t SlotTable::joinLine(const IssueKey &issue) {
  std::lock_guard<std::mutex> lock(mu);
  const std::uint64_t ticket = nextTicket_++;
  lines_[issue].places.push_back({.ticket = ticket});
  return ticket;
}

void SlotTable::waitTurn(const IssueKey &issue, std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu);
  ++threadsWaiting_;
  turnChanged_.wait(lock, [&] {
    const auto it = lines_.find(issue);
    // A line that is gone lets the caller through too. Reading front() is valid because leaveLine
    // erases a line together with its last place.
    return it == lines_.end() || it->second.places.front().ticket == ticket;
  });
  --threadsWaiting_;
}

std::size_t SlotTable::threadsWaitingForTurn() const {
  std::lock_guard<std::mutex> lock(mu);
  return threadsWaiting_;
}

// Takes the job out but leaves the place at the front, so the issue stays occupied while the job
// runs, until leaveLine is called with its ticket. The line must not be empty.
SlotTable::TurnJob SlotTable::firstJobLocked(Line &line) {
  Place &first = line.places.front();
  if (!first.job) return nullptr;
  --line.jobsWaiting;
  return std::exchange(first.job, nullptr);
}

// The callback counterpart of waitTurn: the job is kept at the ticket's place and started when
// that place comes first. False means the job was not accepted, because the ticket has no place or
// too many jobs already wait.
bool SlotTable::whenTurn(const IssueKey &issue, std::uint64_t ticket, TurnJob job,
                         std::size_t maxWaiting) {
  TurnJob start;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = lines_.find(issue);
    if (it == lines_.end()) return false;
    Line &line = it->second;
    const auto place = std::find_if(line.places.begin(), line.places.end(),
                                    [&](const Place &p) { return p.ticket == ticket; });
    if (place == line.places.end()) return false;
    const bool first = place == line.places.begin();
    // The limit does not apply to the first place, whose job starts at once. With maxWaiting 2 and
    // two jobs waiting, a third behind them is refused.
    if (!first && line.jobsWaiting >= maxWaiting) return false;
    place->job = std::move(job);
    ++line.jobsWaiting;
    if (first) start = firstJobLocked(line);
  }
  // Started after the lock is released, since a job may call back into the table and the mutex
  // cannot be locked twice by one thread.
  if (start) startTurn_(std::move(start));
  return true;
}

// Gives up a place whether or not its turn has come. True asks the caller to drain the queue:
// takeOldest skipped this issue because of its line, and the request is still queued. An unknown
// ticket changes nothing.
bool SlotTable::leaveLine(const IssueKey &issue, std::uint64_t ticket) {
  bool drainDue = false;
  TurnJob start;
  TurnJob unrun; // goes after the lock: what it holds may leave a line too
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = lines_.find(issue);
    if (it == lines_.end()) return false;
    auto &places = it->second.places;
    const auto place = std::find_if(places.begin(), places.end(),
                                    [&](const Place &p) { return p.ticket == ticket; });
    if (place == places.end()) return false;
    // The place leaves before its job was started, so the job must also come off the waiting
    // count, or whenTurn would refuse others too early.
    if (place->job) {
      --it->second.jobsWaiting;
      unrun = std::move(place->job);
    }
    const bool wasFirst = place == places.begin();
    places.erase(place);
    if (places.empty()) {
      lines_.erase(it);
      // The erase stands first so that the mark is cleared even when the request has left the
      // queue meanwhile; a leftover mark would cause a needless drain later.
      drainDue = passedOver_.erase(issue) != 0 && queuedLocked(issue) != queue_.end();
    } else if (wasFirst) {
      // A new job is due only when the front place left. If someone further back leaves, the front
      // place still holds the turn.
      start = firstJobLocked(it->second);
    }
  }
  // Waiters of all issues share one condition variable, so all are woken and each checks its own
  // ticket; waking just one could pick a thread whose turn has not come.
  turnChanged_.notify_all();
  if (start) startTurn_(std::move(start));
  return drainDue;
}

// --- slots ---

SlotTable::Slot *SlotTable::findLocked(std::string_view name) {
  const auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

std::optional<SlotConfig> SlotTable::slotOnIssue(const IssueKey &issue) const {
  std::lock_guard<std::mutex> lock(mu);
  for (const Slot *slot : walkOrder_) {
    if (busyOn(slot->state, issue)) return slot->state.Config;
  }
  return std::nullopt;
}

// Holds a free slot for the issue without marking it busy; nothing is journaled yet. The caller
// must end the hold with assign or undoReserve. Slots named in tried are skipped, so a caller can
// go on to another after a failed attempt.
std::optional<SlotConfig> SlotTable::reserve(const IssueKey &issue,
                                             const std::vector<std::string> &tried) {
  std::lock_guard<std::mutex> lock(mu);
  const std::size_t n = walkOrder_.size();
  if (n == 0) return std::nullopt;
  // The starting point moves on with each call, which spreads work over the slots. With 3 slots
  // and walkStart_ at 4, the walk starts at index 1 and visits 1, 2, 0.
  const std::size_t start = walkStart_++ % n;
  for (std::size_t i = 0; i < n; ++i) {
    Slot &slot = *walkOrder_[(start + i) % n];
    if (slot.state.status != kFree || slot.reserved) continue;
    if (std::find(tried.begin(), tried.end(), slot.state.Config.Name) != tried.end()) continue;
    slot.reserved = true;
    // Remembered so that freeNotice can tell a notice about the work being handed over from one
    // about something else.
    slot.handOver = issue;
    slot.finishedWhileReserved = false;
    return slot.state.Config;
  }
  return std::nullopt;
}

// Ends the hold and reports, once, whether the slot finished the handed-over issue in the
// meantime. Clearing the flag keeps that answer from leaking into the next reservation.
bool SlotTable::endReservationLocked(Slot &slot) {
  slot.reserved = false;
  slot.handOver = {};
  return std::exchange(slot.finishedWhileReserved, false);
}

bool SlotTable::undoReserve(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  return slot != nullptr && endReservationLocked(*slot);
}

// Changes memory and adds the matching change to the list; the caller passes the list to
// journalLocked, so several changes can be written together.
void SlotTable::assignLocked(Slot &slot, const slot::wakeupEvent &evt, const std::string &intent,
                             std::vector<StateChange> &changes) {
  slotState &s = slot.state;
  s.status = kBusy;
  s.assignment = SlotAssignment{.issue = evt.issue,
                                .repo = evt.repo,
                                .title = evt.title,
                                .user = evt.user,
                                .intent = intent,
                                .assignedAt = WallClock::now()};
  changes.push_back(
      {.kind = StateChange::Kind::assign, .slot = s.Config.Name, .assignment = *s.assignment});
}

// With resetTime false an assignment holding just the old start time remains on the free slot.
// That is why readers test the status as well as the assignment. Freeing a slot that is already
// free adds no journal change.
void SlotTable::releaseLocked(Slot &slot, bool resetTime, std::vector<StateChange> &changes) {
  slotState &s = slot.state;
  const bool wasBusy = s.status == kBusy;
  s.status = kFree;
  if (resetTime) {
    s.assignment.reset();
  } else if (s.assignment) {
    s.assignment = SlotAssignment{.assignedAt = s.assignment->assignedAt};
  }
  if (wasBusy) changes.push_back({.kind = StateChange::Kind::release, .slot = s.Config.Name});
}

// Turns a reservation into work after the slot was contacted. True means the slot had already
// reported the issue done: it then stays free, because marking it busy would leave it waiting for
// a notice that has already come.
bool SlotTable::assign(const std::string &name, const slot::wakeupEvent &evt,
                       const std::string &intent) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  if (slot == nullptr) return false;
  const bool finished = endReservationLocked(*slot);
  std::vector<StateChange> changes;
  if (!finished) assignLocked(*slot, evt, intent, changes);
  // A waiting request for the same issue is now served, even if the slot has already finished it.
  // Its removal is journaled together with the assignment.
  if (const auto queued = queuedLocked(keyOf(evt)); queued != queue_.end()) {
    eraseQueuedLocked(queued);
    changes.push_back(queueRemoveChange(keyOf(evt)));
  }
  journalLocked(changes);
  return finished;
}

bool SlotTable::releaseAfterStop(const std::string &name, const IssueKey &issue) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  if (slot == nullptr) return false;
  // The slot may have been freed and given other work since the caller looked, so it is released
  // only if it is still on this very issue.
  if (!busyOn(slot->state, issue)) return false;
  std::vector<StateChange> changes;
  releaseLocked(*slot, false, changes);
  journalLocked(changes);
  return true;
}

// Handles a slot's report that it is free. The notice carries an issue number at most and no
// repository, so it is matched by number; the result supplies the full key.
SlotTable::FreeResult SlotTable::freeNotice(const std::string &name,
                                            std::optional<std::int64_t> issue) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  if (slot == nullptr) return {.outcome = FreeOutcome::unknownSlot};
  // Any notice from a known slot shows that it is alive, even one that is ignored below.
  slot->lastContactFailed = false;
  if (slot->reserved) {
    if (issue && *issue == slot->handOver.second) {
      // The notice can arrive before assign or assignTaken has run. For a slot reserved for issue
      // 7, a notice for 7 is remembered here, and the assigning call then leaves the slot free.
      slot->finishedWhileReserved = true;
      return {.outcome = FreeOutcome::deferred, .issue = slot->handOver};
    }
    // A notice without a number, or with another one, must not end the reservation, or the slot
    // could be given away twice.
    return {.outcome = FreeOutcome::ignored, .issue = slot->handOver};
  }
  const slotState &s = slot->state;
  const bool busy = s.status == kBusy && s.assignment;
  // A late notice for earlier work must not free a slot that has moved on. A notice without a
  // number frees whatever the slot is busy with.
  if (issue && busy && s.assignment->issue != *issue) {
    return {.outcome = FreeOutcome::busyElsewhere,
            .issue = {s.assignment->repo, s.assignment->issue}};
  }
  FreeResult result{.outcome = FreeOutcome::released};
  // Copied before the release, which clears the assignment that s refers to. For a slot that was
  // already free the outcome is still released, with no issue filled in.
  if (busy) result.issue = {s.assignment->repo, s.assignment->issue};
  std::vector<StateChange> changes;
  releaseLocked(*slot, true, changes);
  journalLocked(changes);
  return result;
}

// --- contact with slots ---

void SlotTable::contactFailed(const std::string &name, ContactFailure failure) {
  std::lock_guard<std::mutex> lock(mu);
  if (Slot *slot = findLocked(name)) {
    slot->lastFailure = std::move(failure);
    slot->lastContactFailed = true;
  }
}

void SlotTable::contactSucceeded(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu);
  // Clears the flag but keeps lastFailure, so the status can still show the latest failure after
  // contact is back.
  if (Slot *slot = findLocked(name)) slot->lastContactFailed = false;
}

// --- queue ---

std::deque<SlotTable::Entry>::iterator SlotTable::queuedLocked(const IssueKey &issue) {
  return std::find_if(queue_.begin(), queue_.end(), [&](const Entry &e) {
    return e->evt.repo == issue.first && e->evt.issue == issue.second;
  });
}

void SlotTable::pushQueuedLocked(const std::deque<Entry>::iterator &at, Entry entry) {
  queueBytes_ += queuedBytes(*entry);
  queue_.insert(at, std::move(entry));
}

void SlotTable::eraseQueuedLocked(const std::deque<Entry>::iterator &at) {
  // The size has to be read before the erase, which may destroy the request.
  queueBytes_ -= queuedBytes(**at);
  queue_.erase(at);
}

// True means the waiting request now has the new text. False covers both no entry and an update
// that would exceed the byte limit. The caller must hold the issue's turn, as the lock is dropped
// between the two steps.
bool SlotTable::updateQueued(const slot::wakeupEvent &evt, const std::string &intent) {
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queuedLocked(keyOf(evt)) == queue_.end()) return false;
  }
  // Only this issue's turn changes its entry: it is still there.
  return queueRequest(evt, intent, &length) == QueueOutcome::updated;
}

// Adds a request, or replaces the text of the one already waiting for the issue. When full is
// returned, queue and journal are unchanged; length is filled in for every outcome.
QueueOutcome SlotTable::queueRequest(const slot::wakeupEvent &evt, const std::string &intent,
                                     std::size_t *length) {
  auto work = std::make_shared<queuedWork>(queuedWorkFor(evt, intent, WallClock::now()));
  const std::size_t bytes = queuedBytes(*work);
  std::lock_guard<std::mutex> lock(mu);
  QueueOutcome outcome = QueueOutcome::queued;
  const auto queued = queuedLocked(keyOf(evt));
  if (queued != queue_.end()) {
    const queuedWork &was = **queued;
    // An update is measured by the difference it makes. With a limit of 1000, 900 in use and an
    // old entry of 300, a new one of 450 gives 1050 and is refused, while 350 gives 950 and fits.
    // The entry count does not grow, so maxQueue_ is not checked.
    if (queueBytes_ - queuedBytes(was) + bytes > maxQueueBytes_) {
      outcome = QueueOutcome::full; // the queued text stays as it was
    } else {
      // It keeps its place.
      work->queuedAt = was.queuedAt;
      work->position = was.position;
      // This is the last use of the old entry; replacing the pointer next may destroy it.
      queueBytes_ = queueBytes_ - queuedBytes(was) + bytes;
      *queued = work;
      outcome = QueueOutcome::updated;
      journalLocked({{.kind = StateChange::Kind::queuePut, .request = *work}});
    }
  } else if (queue_.size() >= maxQueue_ || queueBytes_ + bytes > maxQueueBytes_) {
    outcome = QueueOutcome::full;
  } else {
    // Positions grow with each new request, so the queue stays sorted by them; putBack and restore
    // rely on that order.
    work->position = nextPosition_++;
    pushQueuedLocked(queue_.end(), work);
    // After the change: a write of the whole state includes it.
    journalLocked({{.kind = StateChange::Kind::queuePut, .request = *work}});
  }
  if (length != nullptr) *length = queue_.size();
  return outcome;
}

bool SlotTable::removeQueued(const IssueKey &issue) {
  std::lock_guard<std::mutex> lock(mu);
  const auto queued = queuedLocked(issue);
  if (queued == queue_.end()) return false;
  eraseQueuedLocked(queued);
  journalLocked({queueRemoveChange(issue)});
  return true;
}

// Pairs the oldest request that may be decided with a free slot, reserves the slot and takes the
// issue's turn. The caller must finish with assignTaken, putBack or dropTaken, which give back
// both slot and ticket. Nothing is returned when no request or no slot is available.
std::optional<SlotTable::Taken> SlotTable::takeOldest() {
  std::lock_guard<std::mutex> lock(mu);
  // A request whose issue has a decision under way is left to it.
  const auto entry = std::find_if(queue_.begin(), queue_.end(), [&](const Entry &e) {
    const IssueKey issue = keyOf(e->evt);
    if (!lines_.contains(issue)) return true;
    // The mark makes leaveLine report a drain once the line is empty; otherwise this request could
    // stay waiting with a slot free.
    passedOver_.insert(issue);
    return false;
  });
  const std::size_t n = walkOrder_.size();
  if (entry == queue_.end() || n == 0) return std::nullopt;
  const std::size_t start = walkStart_++ % n;
  Slot *chosen = nullptr;
  for (std::size_t i = 0; i < n && chosen == nullptr; ++i) {
    Slot *slot = walkOrder_[(start + i) % n];
    if (slot->state.status == kFree && !slot->reserved) chosen = slot;
  }
  if (chosen == nullptr) return std::nullopt;
  const IssueKey issue = keyOf((*entry)->evt);
  chosen->reserved = true;
  chosen->handOver = issue;
  chosen->finishedWhileReserved = false;
  // The issue has no line at this point, so the new ticket is first at once and later decisions
  // about the issue wait behind it.
  Taken taken{.slot = chosen->state.Config, .work = *entry, .ticket = nextTicket_++};
  lines_[issue].places.push_back({.ticket = taken.ticket});
  // The request leaves the queue but is not served yet. Keeping it here lets storedLocked include
  // it, so a whole write during the hand-over does not lose it.
  handingOver_[taken.work->position] = taken.work;
  eraseQueuedLocked(entry);
  return taken;
}

// Undoes takeOldest after a failed hand-over. No journal change is needed, as the removal was
// never journaled, and the queue limits are not applied, so an accepted request is not lost. True
// tells the caller to try the queue again.
bool SlotTable::putBack(const Taken &taken) {
  bool freedMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    const std::int64_t position = taken.work->position;
    handingOver_.erase(position);
    const auto after = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Entry &e) { return e->position > position; });
    // The request returns to its old place: position 4 goes back between 3 and 5, ahead of
    // requests that came later.
    pushQueuedLocked(after, taken.work);
    if (Slot *slot = findLocked(taken.slot.Name)) freedMeanwhile = endReservationLocked(*slot);
  }
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || freedMeanwhile;
}

// Completes takeOldest once the slot has the work. As in assign, a slot that has already finished
// stays free, and the request counts as served either way.
bool SlotTable::assignTaken(const Taken &taken) {
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Must come before journaling: a whole write includes everything in handingOver_ and would
    // store the served request again.
    handingOver_.erase(taken.work->position);
    std::vector<StateChange> changes;
    if (Slot *slot = findLocked(taken.slot.Name)) {
      finished = endReservationLocked(*slot);
      if (!finished) assignLocked(*slot, taken.work->evt, intentOf(*taken.work), changes);
    }
    changes.push_back(queueRemoveChange(keyOf(taken.work->evt)));
    journalLocked(changes);
  }
  // leaveLine locks the mutex itself, so it is called after the block above has released it.
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || finished;
}

// --- the journal ---

StoredState SlotTable::storedLocked() const {
  StoredState state;
  for (const Slot *slot : walkOrder_) {
    const slotState &s = slot->state;
    if (s.status == kBusy && s.assignment) state.slots.push_back({s.Config.Name, *s.assignment});
  }
  for (const Entry &entry : queue_)
    state.queue.push_back(*entry);
  for (const auto &[position, work] : handingOver_)
    state.queue.push_back(*work);
  std::sort(state.queue.begin(), state.queue.end(),
            [](const queuedWork &a, const queuedWork &b) { return a.position < b.position; });
  return state;
}

void SlotTable::journalWholeLocked() {
  if (journal_ == nullptr) return;
  if (auto written = journal_->replaceAll(storedLocked()); !written) {
    log_.printf("dispatcher: state file write failed: {} (serving from memory; the next change "
                "writes the whole state)",
                written.error().message());
    journalFailed_ = true;
  }
}

// Must be called after memory has changed. A failed write does not undo the change; the table goes
// on from memory.
void SlotTable::journalLocked(const std::vector<StateChange> &changes) {
  if (journal_ == nullptr || changes.empty()) return;
  // After a failure the stored state misses changes, so applying further ones would build on a
  // gap. The whole state is written instead, which already contains these changes.
  auto written = journalFailed_ ? journal_->replaceAll(storedLocked()) : journal_->apply(changes);
  if (!written) {
    // Logged once per run of failures, not for each change that fails.
    if (!journalFailed_) {
      log_.printf("dispatcher: state file write failed: {} (serving from memory; the next change "
                  "writes the whole state)",
                  written.error().message());
    }
    journalFailed_ = true;
    return;
  }
  if (std::exchange(journalFailed_, false)) log_.line("dispatcher: state file written again");
}

// --- /status and /metrics ---

SlotTable::StatusParts SlotTable::statusParts() const {
  StatusParts parts;
  std::lock_guard<std::mutex> lock(mu);
  parts.slots.reserve(slots_.size());
  for (const auto &[name, slot] : slots_) {
    const slotState &s = slot.state;
    SlotStatus status{.name = name,
                      .url = s.Config.URL,
                      .lastFailure = slot.lastFailure,
                      .lastContactFailed = slot.lastContactFailed};
    // A free slot may still hold an assignment with just its start time, which must not show up as
    // current work.
    if (s.status == kBusy) status.assignment = s.assignment;
    parts.slots.push_back(std::move(status));
  }
  parts.queue.reserve(queue_.size());
  parts.queue.assign(queue_.begin(), queue_.end());
  return parts;
}

// --- restart ---

namespace {

// No text a request brings is longer than its body.
constexpr std::size_t kMaxRestoredText = 64 * 1024;
// Positions far from any a table hands out (it counts up from 1): room to
// count on without overflow.
constexpr std::int64_t kMaxRestoredPosition = std::int64_t{1} << 53;
// Drop lines logged one by one; the rest are counted in one line.
constexpr std::size_t kMaxDropLines = 10;
// Unknown slot names listed in the restore line.
constexpr std::size_t kMaxNamesListed = 10;
constexpr std::size_t kMaxNameShown = 64;

// Why a restored text, issue or time cannot be the table's, or nothing.
std::optional<std::string> badRow(const std::string &repo, std::int64_t issue,
                                  std::initializer_list<const std::string *> texts,
                                  WallClock::time_point at) {
  if (repo.empty()) return "no repository";
  if (issue <= 0) return fmt::format("issue {} out of range", issue);
  for (const std::string *text : texts) {
    if (text->size() > kMaxRestoredText) {
      return fmt::format("a text of {} bytes (at most {})", text->size(), kMaxRestoredText);
    }
  }
  if (at.time_since_epoch().count() < 0) return std::string("a time before 1970");
  return std::nullopt;
}

// Logs what a restore drops: the first few one by one, then a count.
class DropLog {
public:
  explicit DropLog(const Logger &log) : log_(log) {}
  DropLog(const DropLog &) = delete;
  DropLog &operator=(const DropLog &) = delete;
  // Reports what add did not log singly: after 13 drops, ten have their own line and this one says
  // 3 more. It therefore has to be destroyed before anything that should follow in the log.
  ~DropLog() {
    if (count_ > kMaxDropLines) {
      log_.printf("dispatcher: restored state: dropped {} more rows", count_ - kMaxDropLines);
    }
  }
  void add(std::string_view what) {
    if (++count_ <= kMaxDropLines) log_.printf("dispatcher: restored state: dropped {}", what);
  }
  [[nodiscard]] bool any() const { return count_ != 0; }

private:
  const Logger &log_;
  std::size_t count_ = 0;
};

// Why a busy-slot row cannot be its (configured) slot's work, or nothing.
std::optional<std::string> busySlotDrop(const BusySlot &row, const slotState &slot,
                                        const std::set<IssueKey> &onSlots) {
  const SlotAssignment &a = row.assignment;
  const std::string what = "busy slot " + quote(row.slot);
  if (auto why = badRow(a.repo, a.issue, {&a.title, &a.user, &a.intent}, a.assignedAt)) {
    return what + ": " + *why;
  }
  // A slot that is already busy was filled by an earlier row of this restore, so the first valid
  // row wins.
  if (slot.status == kBusy) return what + ": listed twice";
  if (onSlots.contains({a.repo, a.issue})) {
    return fmt::format("{}: issue={} is on another slot too", what, a.issue);
  }
  return std::nullopt;
}

// A slot name the table does not know, as the restore line lists it.
std::string unknownSlotName(const std::string &name) {
  // The length is measured in bytes and cut before quoting: a name of 70 bytes shows its first 64
  // and an ellipsis.
  const bool cut = name.size() > kMaxNameShown;
  return quote(cut ? name.substr(0, kMaxNameShown) + "…" : name);
}

} // namespace

// What a restore has dropped and counted so far.
class SlotTable::Restoring {
public:
  explicit Restoring(const Logger &log) : drops(log) {}

  DropLog drops;
  std::size_t unknown = 0; // busy-slot rows naming a slot not configured
  std::string names;       // the first few of those, listed
  int busy = 0;
  std::size_t unreadable = 0; // queued requests whose event did not read
  std::size_t beyond = 0;     // queued requests beyond --max-queue
  std::size_t beyondBytes = 0;
  std::set<IssueKey> onSlots; // the issues restored onto slots
  std::set<IssueKey> queued;  // the issues restored into the queue
  // Compared only when the queue holds an entry, since 0 can itself be a stored position.
  std::int64_t lastPosition = 0;
};

// Ends a take by giving the request up: it is neither assigned nor put back, and its removal is
// journaled so that a restart does not bring it back. The slot becomes available again.
bool SlotTable::dropTaken(const Taken &taken) {
  bool freedMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    handingOver_.erase(taken.work->position);
    if (Slot *slot = findLocked(taken.slot.Name)) freedMeanwhile = endReservationLocked(*slot);
    journalLocked({queueRemoveChange(keyOf(taken.work->evt))});
  }
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || freedMeanwhile;
}

// Marks slots busy from the stored rows without journaling. Rows for unknown slots are counted
// apart from other drops, because the restore line lists them by name.
void SlotTable::restoreSlotsLocked(const std::vector<BusySlot> &rows, Restoring &restoring) {
  for (const BusySlot &row : rows) {
    Slot *slot = findLocked(row.slot);
    if (slot == nullptr) {
      // Counts every such row but names the first ten: the tenth sees 9 and is listed, the
      // eleventh sees 10 and is just counted.
      if (restoring.unknown++ < kMaxNamesListed) {
        restoring.names += (restoring.names.empty() ? "" : ", ") + unknownSlotName(row.slot);
      }
      continue;
    }
    if (auto drop = busySlotDrop(row, slot->state, restoring.onSlots)) {
      restoring.drops.add(*drop);
      continue;
    }
    restoring.onSlots.emplace(row.assignment.repo, row.assignment.issue);
    slot->state.status = kBusy;
    slot->state.assignment = row.assignment;
    ++restoring.busy;
  }
}

// Decides whether one stored row may enter the queue and returns a copy ready to push, or null
// after logging or counting the reason. Rows must come in order of position, since a repeated
// position is found by comparing with the last accepted one.
std::shared_ptr<queuedWork> SlotTable::restoredRequestLocked(const StoredState &state,
                                                             const queuedWork &row,
                                                             Restoring &restoring) const {
  const std::string what = fmt::format("queued request at position {}", row.position);
  const IssueKey key = keyOf(row.evt);
  std::optional<std::string> why;
  if (row.position < -kMaxRestoredPosition || row.position > kMaxRestoredPosition) {
    why = "position out of range";
  } else if (auto bad = badRow(row.evt.repo, row.evt.issue, {&row.intent}, row.queuedAt)) {
    why = std::move(bad);
  } else if (!queue_.empty() && row.position == restoring.lastPosition) {
    why = "position given twice";
  } else if (restoring.onSlots.contains(key)) {
    why = fmt::format("issue={} is on a slot", row.evt.issue);
  } else if (restoring.queued.contains(key)) {
    why = fmt::format("issue={} queued twice", row.evt.issue);
  }
  if (why) {
    restoring.drops.add(what + ": " + *why);
    return nullptr;
  }
  // Unreadable events are listed by index, which is derived here from the row's address. The row
  // must therefore be an element of state.queue itself, not a copy.
  if (state.unreadableEvents.contains(static_cast<std::size_t>(&row - state.queue.data()))) {
    ++restoring.unreadable;
    return nullptr;
  }
  // The text is in the stored intent, or in the comment when that is empty.
  if (row.intent.empty() && requestIntent(row.evt.comment).empty()) {
    restoring.drops.add(what + ": no intent");
    return nullptr;
  }
  auto work = std::make_shared<queuedWork>(row);
  work->restored = true;
  if (queue_.size() >= maxQueue_) {
    ++restoring.beyond;
    return nullptr;
  }
  // A row that is too large does not end the restore. With a limit of 1000 and 700 in use, a row
  // of 400 is dropped, but a following one of 200 still fits.
  if (queueBytes_ + queuedBytes(*work) > maxQueueBytes_) {
    ++restoring.beyondBytes;
    return nullptr;
  }
  return work;
}

void SlotTable::restoreQueueLocked(const StoredState &state, Restoring &restoring) {
  // Pointers are sorted instead of rows, which leaves the rows at their addresses for the index
  // calculation in restoredRequestLocked.
  std::vector<const queuedWork *> rows;
  rows.reserve(state.queue.size());
  for (const queuedWork &row : state.queue)
    rows.push_back(&row);
  // The stable sort keeps rows with equal positions in stored order, so the first valid one is
  // kept and the next is dropped as a repeat.
  std::stable_sort(rows.begin(), rows.end(), [](const queuedWork *a, const queuedWork *b) {
    return a->position < b->position;
  });
  for (const queuedWork *row : rows) {
    auto work = restoredRequestLocked(state, *row, restoring);
    if (!work) continue;
    restoring.queued.insert(keyOf(work->evt));
    // New requests must sort behind the restored ones: after positions 4 and 9, the next one
    // handed out is at least 10.
    restoring.lastPosition = work->position;
    // In range: no overflow.
    nextPosition_ = std::max(nextPosition_, work->position + 1);
    pushQueuedLocked(queue_.end(), std::move(work));
  }
  // Adding the totals as drops also makes restore rewrite the state, so these rows are not read
  // again at the next start.
  if (restoring.beyondBytes != 0) {
    restoring.drops.add(fmt::format("{} queued requests beyond --max-queue-bytes {}",
                                    restoring.beyondBytes, maxQueueBytes_));
  }
  if (restoring.beyond != 0) {
    restoring.drops.add(
        fmt::format("{} queued requests beyond --max-queue {}", restoring.beyond, maxQueue_));
  }
}

// Fills a newly built table from the stored state and returns the line to log. Slots come first,
// because a queued request whose issue is already on a slot is dropped.
std::string SlotTable::restore(const StoredState &state) {
  std::lock_guard<std::mutex> lock(mu);
  std::size_t unknown = 0;
  std::string names;
  std::size_t unreadable = 0;
  bool rewrite = false;
  std::string line;
  {
    // Its drop lines, and the count of the rest, are logged before the write.
    Restoring restoring(log_);
    for (const std::string &reason : state.unread)
      restoring.drops.add(reason);
    restoreSlotsLocked(state.slots, restoring);
    restoreQueueLocked(state, restoring);
    unknown = restoring.unknown;
    names = std::move(restoring.names);
    unreadable = restoring.unreadable;
    // Any dropped row calls for a rewrite, so that memory and stored state agree again. Unknown
    // slots and unreadable events are tested separately, as they do not pass through the drop log.
    rewrite = !state.unread.empty() || restoring.drops.any() || unknown != 0 || unreadable != 0;
    line = fmt::format("dispatcher: restored state: {} busy slots, {} queued requests",
                       restoring.busy, queue_.size());
  }
  if (rewrite) journalWholeLocked();
  if (unknown != 0) {
    // Twelve unknown rows, for example, give ten quoted names followed by "and 2 more".
    line += fmt::format(" (dropped unknown slot{} {}", unknown == 1 ? "" : "s", names);
    if (unknown > kMaxNamesListed) line += fmt::format(" and {} more", unknown - kMaxNamesListed);
    line += ")";
  }
  if (unreadable != 0) line += fmt::format(" ({} unreadable queued requests dropped)", unreadable);
  return line;
}

} // namespace quarn::dispatcher
