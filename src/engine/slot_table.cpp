#include "engine/slot_table.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/quote.hpp"
#include "engine/intake.hpp"

namespace quarn::dispatcher {
namespace {

IssueKey keyOf(const slot::wakeupEvent &evt) { return {evt.repo, evt.issue}; }

StoredAssignment storedAssignment(const slotState &slot) {
  return {.slot = slot.Config.Name,
          .repo = slot.assignedRepo,
          .issue = slot.assignedIssue,
          .title = slot.assignedTitle,
          .user = slot.assignedUser,
          .intent = slot.assignedIntent,
          .assignedAt = slot.assignedAt.value_or(StoredClock::time_point{})};
}

StoredRequest storedRequest(const queuedWork &work, std::int64_t position) {
  return {.position = position,
          .repo = work.evt.repo,
          .issue = work.evt.issue,
          .event = writeJson(slot::wakeupEventJson(work.evt)),
          .intent = work.intent,
          .queuedAt = work.queuedAt};
}

StateChange queueRemoveChange(const IssueKey &issue) {
  return {.kind = StateChange::Kind::queueRemove, .repo = issue.first, .issue = issue.second};
}

} // namespace

std::string intentOf(const queuedWork &work) {
  if (!work.intent.empty()) return work.intent;
  return requestIntent(work.evt.comment);
}

queuedWork queuedWorkFor(const slot::wakeupEvent &evt, const std::string &intent,
                         Clock::time_point queuedAt) {
  queuedWork work{evt, intent, queuedAt};
  if (requestIntent(evt.comment) == intent) work.intent.clear();
  return work;
}

std::size_t queuedBytes(const queuedWork &work) {
  const slot::wakeupEvent &e = work.evt;
  return e.event.size() + e.repo.size() + e.title.size() + e.user.size() + e.comment.size() +
         e.branch.size() + e.status.size() + work.intent.size();
}

SlotTable::SlotTable(const std::vector<SlotConfig> &configs, StateJournal *journal, Logger log,
                     std::size_t maxQueue, std::size_t maxQueueBytes)
    : log_(std::move(log)), journal_(journal), maxQueue_(maxQueue), maxQueueBytes_(maxQueueBytes) {
  for (const SlotConfig &config : configs) {
    slots_[config.Name] = Slot{.state = slotState{.Config = config}};
  }
  for (auto &[name, slot] : slots_)
    walkOrder_.push_back(&slot);
}

// --- snapshots ---

std::map<std::string, slotState> SlotTable::slots() const { return slotsAndQueueLength().first; }

std::pair<std::map<std::string, slotState>, std::size_t> SlotTable::slotsAndQueueLength() const {
  std::pair<std::map<std::string, slotState>, std::size_t> copy;
  std::lock_guard<std::mutex> lock(mu);
  for (const auto &[name, slot] : slots_)
    copy.first.emplace(name, slot.state);
  copy.second = queue_.size();
  return copy;
}

std::vector<std::shared_ptr<const queuedWork>> SlotTable::queue() const {
  std::vector<std::shared_ptr<const queuedWork>> copy;
  std::lock_guard<std::mutex> lock(mu);
  copy.reserve(queue_.size());
  for (const Entry &entry : queue_)
    copy.push_back(entry.work);
  return copy;
}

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
  startTurn_ = std::move(starter);
}

std::uint64_t SlotTable::joinLine(const IssueKey &issue) {
  std::lock_guard<std::mutex> lock(mu);
  const std::uint64_t ticket = nextTicket_++;
  lines_[issue].places.push_back({.ticket = ticket});
  return ticket;
}

void SlotTable::waitTurn(const IssueKey &issue, std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu);
  turnChanged_.wait(lock, [&] {
    const auto it = lines_.find(issue);
    return it == lines_.end() || it->second.places.front().ticket == ticket;
  });
}

SlotTable::TurnJob SlotTable::firstJobLocked(Line &line) {
  Place &first = line.places.front();
  if (!first.job) return nullptr;
  --line.jobsWaiting;
  return std::exchange(first.job, nullptr);
}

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
    if (!first && line.jobsWaiting >= maxWaiting) return false;
    place->job = std::move(job);
    ++line.jobsWaiting;
    if (first) start = firstJobLocked(line);
  }
  if (start) startTurn_(std::move(start));
  return true;
}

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
    if (place->job) {
      --it->second.jobsWaiting;
      unrun = std::move(place->job);
    }
    const bool wasFirst = place == places.begin();
    places.erase(place);
    if (places.empty()) {
      lines_.erase(it);
      drainDue = passedOver_.erase(issue) != 0 && queuedLocked(issue) != queue_.end();
    } else if (wasFirst) {
      start = firstJobLocked(it->second);
    }
  }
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
    const slotState &s = slot->state;
    if (s.status == kBusy && s.assignedRepo == issue.first && s.assignedIssue == issue.second) {
      return s.Config;
    }
  }
  return std::nullopt;
}

std::optional<SlotConfig> SlotTable::reserve(const IssueKey &issue,
                                             const std::vector<std::string> &tried) {
  std::lock_guard<std::mutex> lock(mu);
  const std::size_t n = walkOrder_.size();
  if (n == 0) return std::nullopt;
  const std::size_t start = walkStart_++ % n;
  for (std::size_t i = 0; i < n; ++i) {
    Slot &slot = *walkOrder_[(start + i) % n];
    if (slot.state.status != kFree || slot.reserved) continue;
    if (std::find(tried.begin(), tried.end(), slot.state.Config.Name) != tried.end()) continue;
    slot.reserved = true;
    slot.handOver = issue;
    slot.finishedWhileReserved = false;
    return slot.state.Config;
  }
  return std::nullopt;
}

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

void SlotTable::assignLocked(Slot &slot, const slot::wakeupEvent &evt, const std::string &intent,
                             std::vector<StateChange> &changes) {
  slotState &s = slot.state;
  s.status = kBusy;
  s.assignedIssue = evt.issue;
  s.assignedRepo = evt.repo;
  s.assignedAt = Clock::now();
  s.assignedTitle = evt.title;
  s.assignedUser = evt.user;
  s.assignedIntent = intent;
  changes.push_back({.kind = StateChange::Kind::assign, .assignment = storedAssignment(s)});
}

void SlotTable::releaseLocked(Slot &slot, bool resetTime, std::vector<StateChange> &changes) {
  slotState &s = slot.state;
  const bool wasBusy = s.status == kBusy;
  s.status = kFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.assignedTitle.clear();
  s.assignedUser.clear();
  s.assignedIntent.clear();
  if (resetTime) s.assignedAt.reset();
  if (wasBusy) changes.push_back({.kind = StateChange::Kind::release, .slot = s.Config.Name});
}

bool SlotTable::assign(const std::string &name, const slot::wakeupEvent &evt,
                       const std::string &intent) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  if (slot == nullptr) return false;
  const bool finished = endReservationLocked(*slot);
  std::vector<StateChange> changes;
  if (!finished) assignLocked(*slot, evt, intent, changes);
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
  const slotState &s = slot->state;
  if (s.status != kBusy || s.assignedRepo != issue.first || s.assignedIssue != issue.second) {
    return false;
  }
  std::vector<StateChange> changes;
  releaseLocked(*slot, false, changes);
  journalLocked(changes);
  return true;
}

SlotTable::FreeResult SlotTable::freeNotice(const std::string &name,
                                            std::optional<std::int64_t> issue) {
  std::lock_guard<std::mutex> lock(mu);
  Slot *slot = findLocked(name);
  if (slot == nullptr) return {.outcome = FreeOutcome::unknownSlot};
  slot->lastContactFailed = false;
  if (slot->reserved) {
    if (issue && *issue == slot->handOver.second) {
      slot->finishedWhileReserved = true;
      return {.outcome = FreeOutcome::deferred, .issue = slot->handOver};
    }
    return {.outcome = FreeOutcome::ignored, .issue = slot->handOver};
  }
  const slotState &s = slot->state;
  if (issue && s.status == kBusy && s.assignedIssue != *issue) {
    return {.outcome = FreeOutcome::busyElsewhere, .issue = {s.assignedRepo, s.assignedIssue}};
  }
  FreeResult result{.outcome = FreeOutcome::released};
  if (s.status == kBusy) result.issue = {s.assignedRepo, s.assignedIssue};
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
  if (Slot *slot = findLocked(name)) slot->lastContactFailed = false;
}

// --- queue ---

std::deque<SlotTable::Entry>::iterator SlotTable::queuedLocked(const IssueKey &issue) {
  return std::find_if(queue_.begin(), queue_.end(), [&](const Entry &e) {
    return e.work->evt.repo == issue.first && e.work->evt.issue == issue.second;
  });
}

void SlotTable::pushQueuedLocked(const std::deque<Entry>::iterator &at, Entry entry) {
  queueBytes_ += queuedBytes(*entry.work);
  queue_.insert(at, std::move(entry));
}

void SlotTable::eraseQueuedLocked(const std::deque<Entry>::iterator &at) {
  queueBytes_ -= queuedBytes(*at->work);
  queue_.erase(at);
}

bool SlotTable::updateQueued(const slot::wakeupEvent &evt, const std::string &intent) {
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (queuedLocked(keyOf(evt)) == queue_.end()) return false;
  }
  // Only this issue's turn changes its entry: it is still there.
  return queueRequest(evt, intent, &length) == QueueOutcome::updated;
}

QueueOutcome SlotTable::queueRequest(const slot::wakeupEvent &evt, const std::string &intent,
                                     std::size_t *length) {
  auto work = std::make_shared<queuedWork>(queuedWorkFor(evt, intent, Clock::now()));
  const std::size_t bytes = queuedBytes(*work);
  std::lock_guard<std::mutex> lock(mu);
  QueueOutcome outcome = QueueOutcome::queued;
  const auto queued = queuedLocked(keyOf(evt));
  if (queued != queue_.end()) {
    if (queueBytes_ - queuedBytes(*queued->work) + bytes > maxQueueBytes_) {
      outcome = QueueOutcome::full; // the queued text stays as it was
    } else {
      work->queuedAt = queued->work->queuedAt; // it keeps its place
      queueBytes_ = queueBytes_ - queuedBytes(*queued->work) + bytes;
      queued->work = std::move(work);
      outcome = QueueOutcome::updated;
      journalLocked({{.kind = StateChange::Kind::queuePut,
                      .request = storedRequest(*queued->work, queued->position)}});
    }
  } else if (queue_.size() >= maxQueue_ || queueBytes_ + bytes > maxQueueBytes_) {
    outcome = QueueOutcome::full;
  } else {
    const std::int64_t position = nextPosition_++;
    pushQueuedLocked(queue_.end(), {work, position});
    // After the change: a write of the whole state includes it.
    journalLocked(
        {{.kind = StateChange::Kind::queuePut, .request = storedRequest(*work, position)}});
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

std::optional<SlotTable::Taken> SlotTable::takeOldest() {
  std::lock_guard<std::mutex> lock(mu);
  // A request whose issue has a decision under way is left to it.
  const auto entry = std::find_if(queue_.begin(), queue_.end(), [&](const Entry &e) {
    const IssueKey issue = keyOf(e.work->evt);
    if (!lines_.contains(issue)) return true;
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
  const IssueKey issue = keyOf(entry->work->evt);
  chosen->reserved = true;
  chosen->handOver = issue;
  chosen->finishedWhileReserved = false;
  Taken taken{.slot = chosen->state.Config,
              .work = entry->work,
              .position = entry->position,
              .ticket = nextTicket_++};
  lines_[issue].places.push_back({.ticket = taken.ticket});
  handingOver_[taken.position] = entry->work;
  eraseQueuedLocked(entry);
  return taken;
}

bool SlotTable::putBack(const Taken &taken) {
  bool freedMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    handingOver_.erase(taken.position);
    const auto after = std::find_if(queue_.begin(), queue_.end(),
                                    [&](const Entry &e) { return e.position > taken.position; });
    pushQueuedLocked(after, {taken.work, taken.position});
    if (Slot *slot = findLocked(taken.slot.Name)) freedMeanwhile = endReservationLocked(*slot);
  }
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || freedMeanwhile;
}

bool SlotTable::assignTaken(const Taken &taken) {
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    handingOver_.erase(taken.position);
    std::vector<StateChange> changes;
    if (Slot *slot = findLocked(taken.slot.Name)) {
      finished = endReservationLocked(*slot);
      if (!finished) assignLocked(*slot, taken.work->evt, intentOf(*taken.work), changes);
    }
    changes.push_back(queueRemoveChange(keyOf(taken.work->evt)));
    journalLocked(changes);
  }
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || finished;
}

// --- the journal ---

StoredState SlotTable::storedLocked() const {
  StoredState state;
  for (const Slot *slot : walkOrder_) {
    if (slot->state.status == kBusy) state.slots.push_back(storedAssignment(slot->state));
  }
  for (const Entry &entry : queue_)
    state.queue.push_back(storedRequest(*entry.work, entry.position));
  for (const auto &[position, work] : handingOver_)
    state.queue.push_back(storedRequest(*work, position));
  std::sort(state.queue.begin(), state.queue.end(),
            [](const StoredRequest &a, const StoredRequest &b) { return a.position < b.position; });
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

void SlotTable::journalLocked(const std::vector<StateChange> &changes) {
  if (journal_ == nullptr || changes.empty()) return;
  auto written = journalFailed_ ? journal_->replaceAll(storedLocked()) : journal_->apply(changes);
  if (!written) {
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
    if (s.status == kBusy) {
      status.assignment = SlotAssignment{.issue = s.assignedIssue,
                                         .repo = s.assignedRepo,
                                         .title = s.assignedTitle,
                                         .user = s.assignedUser,
                                         .intent = s.assignedIntent,
                                         .assignedAt = s.assignedAt.value_or(Clock::time_point{})};
    }
    parts.slots.push_back(std::move(status));
  }
  parts.queue.reserve(queue_.size());
  for (const Entry &entry : queue_)
    parts.queue.push_back(entry.work);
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
                                  StoredClock::time_point at) {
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

} // namespace

bool SlotTable::dropTaken(const Taken &taken) {
  bool freedMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    handingOver_.erase(taken.position);
    if (Slot *slot = findLocked(taken.slot.Name)) freedMeanwhile = endReservationLocked(*slot);
    journalLocked({queueRemoveChange(keyOf(taken.work->evt))});
  }
  return leaveLine(keyOf(taken.work->evt), taken.ticket) || freedMeanwhile;
}

std::string SlotTable::restore(const StoredState &state) {
  std::lock_guard<std::mutex> lock(mu);
  bool rewrite = !state.unread.empty();
  std::size_t unknown = 0;
  std::string names;
  int busy = 0;
  int unreadable = 0;
  std::string line;
  {
    DropLog drops(log_);
    for (const std::string &reason : state.unread)
      drops.add(reason);
    std::set<IssueKey> onSlots;
    for (const StoredAssignment &a : state.slots) {
      Slot *slot = findLocked(a.slot);
      if (slot == nullptr) {
        if (unknown++ < kMaxNamesListed) {
          const bool cut = a.slot.size() > kMaxNameShown;
          names += (names.empty() ? "" : ", ") +
                   quote(cut ? a.slot.substr(0, kMaxNameShown) + "…" : a.slot);
        }
        continue;
      }
      const std::string what = "busy slot " + quote(a.slot);
      if (auto why = badRow(a.repo, a.issue, {&a.title, &a.user, &a.intent}, a.assignedAt)) {
        drops.add(what + ": " + *why);
        continue;
      }
      if (slot->state.status == kBusy) {
        drops.add(what + ": listed twice");
        continue;
      }
      if (!onSlots.emplace(a.repo, a.issue).second) {
        drops.add(fmt::format("{}: issue={} is on another slot too", what, a.issue));
        continue;
      }
      slotState &s = slot->state;
      s.status = kBusy;
      s.assignedIssue = a.issue;
      s.assignedRepo = a.repo;
      s.assignedTitle = a.title;
      s.assignedUser = a.user;
      s.assignedIntent = a.intent;
      s.assignedAt = a.assignedAt;
      ++busy;
    }
    std::vector<const StoredRequest *> requests;
    requests.reserve(state.queue.size());
    for (const StoredRequest &r : state.queue)
      requests.push_back(&r);
    std::stable_sort(
        requests.begin(), requests.end(),
        [](const StoredRequest *a, const StoredRequest *b) { return a->position < b->position; });
    std::set<IssueKey> queued;
    std::int64_t lastPosition = 0;
    std::size_t beyond = 0;
    std::size_t beyondBytes = 0;
    for (const StoredRequest *r : requests) {
      const std::string what = fmt::format("queued request at position {}", r->position);
      if (r->position < -kMaxRestoredPosition || r->position > kMaxRestoredPosition) {
        drops.add(what + ": position out of range");
        continue;
      }
      if (auto why = badRow(r->repo, r->issue, {&r->intent}, r->queuedAt)) {
        drops.add(what + ": " + *why);
        continue;
      }
      if (!queue_.empty() && r->position == lastPosition) {
        drops.add(what + ": position given twice");
        continue;
      }
      const IssueKey key{r->repo, r->issue};
      if (onSlots.contains(key)) {
        drops.add(fmt::format("{}: issue={} is on a slot", what, r->issue));
        continue;
      }
      if (queued.contains(key)) {
        drops.add(fmt::format("{}: issue={} queued twice", what, r->issue));
        continue;
      }
      auto evt = slot::readWakeupEvent(r->event);
      if (!evt) {
        ++unreadable;
        continue;
      }
      // The text is in the stored intent, or in the comment when that is empty.
      if (r->intent.empty() && requestIntent(evt->comment).empty()) {
        drops.add(what + ": no intent");
        continue;
      }
      auto work =
          std::make_shared<queuedWork>(queuedWork{std::move(*evt), r->intent, r->queuedAt, true});
      work->evt.repo = r->repo;
      work->evt.issue = r->issue;
      if (queue_.size() >= maxQueue_) {
        ++beyond;
        continue;
      }
      if (queueBytes_ + queuedBytes(*work) > maxQueueBytes_) {
        ++beyondBytes;
        continue;
      }
      pushQueuedLocked(queue_.end(), {std::move(work), r->position});
      queued.insert(key);
      lastPosition = r->position;
      // In range: no overflow.
      nextPosition_ = std::max(nextPosition_, r->position + 1);
    }
    if (beyondBytes != 0) {
      drops.add(fmt::format("{} queued requests beyond --max-queue-bytes {}", beyondBytes,
                            maxQueueBytes_));
    }
    if (beyond != 0) {
      drops.add(fmt::format("{} queued requests beyond --max-queue {}", beyond, maxQueue_));
    }
    rewrite = rewrite || drops.any() || unknown != 0 || unreadable != 0;
    line = fmt::format("dispatcher: restored state: {} busy slots, {} queued requests", busy,
                       queue_.size());
  }
  if (rewrite) journalWholeLocked();
  if (unknown != 0) {
    line += fmt::format(" (dropped unknown slot{} {}", unknown == 1 ? "" : "s", names);
    if (unknown > kMaxNamesListed) line += fmt::format(" and {} more", unknown - kMaxNamesListed);
    line += ")";
  }
  if (unreadable != 0) line += fmt::format(" ({} unreadable queued requests dropped)", unreadable);
  return line;
}

} // namespace quarn::dispatcher
