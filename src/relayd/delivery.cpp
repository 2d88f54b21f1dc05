/*
 * Keeps one Lane per registration key and moves its events from enqueue() through the worker pool
 * to the listener. startSend hands the head of a queue to the pool; finishSend takes the result
 * back, lets delivered or failed change the lane, and starts the next post if one may go. A lane
 * waiting after a failure carries a retryAt, which the timer's tick turns into another startSend.
 * The lanes are shared under mu, while the posts and the reports run outside it. stop() is final:
 * nothing is queued or posted afterwards.
 */
#include "relayd/delivery.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/hmac.hpp"
#include "net/status_error.hpp"
#include "net/worker_pool.hpp"

namespace quarn::relayd {
namespace {

using SteadyClock = Delivery::SteadyClock;
using std::chrono::milliseconds;

// A pool thread with nothing to post ends after this.
constexpr std::chrono::seconds kIdleSender{10};
// The timer looks at least this often, whatever the clock says.
constexpr std::chrono::seconds kLongestTimerWait{1};

// firstAttempt is unset until the event is first handed to the pool, so time spent waiting behind
// others does not count towards retryFor, whereas the reported latency runs from queued.
struct Pending {
  std::string body{};
  std::uint64_t id = 0;
  SteadyClock::time_point queued{};
  std::optional<SteadyClock::time_point> firstAttempt{};
};

// One registration's queue and the state of its posts.
struct Lane {
  Registration registration{};
  std::deque<Pending> queue{}; // the head is the one under way or due next
  // Not true while retryAt is set: startSend clears the one as it sets the other, which keeps a
  // lane to one post at a time.
  bool sending = false;
  std::optional<SteadyClock::time_point> retryAt{};
  milliseconds backoff{0};
  std::optional<SteadyClock::time_point> failingSince{}; // first failure since the last success
  std::optional<SteadyClock::time_point> lastDelivered{};
  std::optional<SteadyClock::time_point> lastFailure{};
  std::string lastError{};
};

// Reports gathered under the lock and made after it is released.
using Notes = std::vector<std::function<void()>>;

void runNotes(Notes &notes) {
  for (auto &note : notes)
    note();
  notes.clear();
}

milliseconds sinceThen(SteadyClock::time_point then, SteadyClock::time_point now) {
  return std::chrono::duration_cast<milliseconds>(now - then);
}

} // namespace

struct Delivery::State : std::enable_shared_from_this<Delivery::State> {
  Sender sender;
  DeliveryOptions options;
  DeliveryReport report;
  Now now;
  net::WorkerPool pool;

  mutable std::mutex mu;             // guards everything below
  std::condition_variable settled;   // a post ended
  std::condition_variable timerWake; // a retry was planned, or the stop
  std::unordered_map<std::string, std::shared_ptr<Lane>> lanes;
  // Counts jobs from startSend until their reports have run, so it can exceed the number of lanes
  // that are sending.
  std::size_t inFlight = 0;
  bool stopping = false;
  std::thread timer;

  State(Sender s, DeliveryOptions o, DeliveryReport r, Now n)
      : sender(std::move(s)), options(o), report(std::move(r)), now(std::move(n)),
        pool(std::max<std::size_t>(o.maxSenders, 1), kIdleSender, releaseThreadCryptoState) {}

  void startSend(const std::shared_ptr<Lane> &lane, SteadyClock::time_point at);
  void finishSend(const std::shared_ptr<Lane> &lane, const Result<void> &result);
  void delivered(Lane &lane, SteadyClock::time_point at, Notes &notes);
  void failed(const std::shared_ptr<Lane> &lane, const Error &error, SteadyClock::time_point at,
              Notes &notes);
  void dropOverflow(Lane &lane, Notes &notes);
  void noteDone(const Lane &lane, std::uint64_t id, Notes &notes);
  void runTimer();
  void tick();
  // Compares the pointer as well as the key: after forget() and a new enqueue() the same key names
  // another Lane, and a result for the old one must not touch its queue.
  [[nodiscard]] bool isLive(const std::shared_ptr<Lane> &lane) const {
    const auto found = lanes.find(registrationKey(lane->registration));
    return found != lanes.end() && found->second == lane;
  }
};

// With mu held: posts the lane's head on the pool.
void Delivery::State::startSend(const std::shared_ptr<Lane> &lane, SteadyClock::time_point at) {
  Pending &head = lane->queue.front();
  if (!head.firstAttempt) head.firstAttempt = at;
  lane->sending = true;
  lane->retryAt.reset();
  ++inFlight;
  // The job owns copies of the URL and body and a share of the lane and the state, since forget()
  // may erase the lane while the post runs.
  auto job = [self = shared_from_this(), lane, url = lane->registration.url, body = head.body] {
    Result<void> result = fail("the relay is stopping");
    bool skip = false;
    {
      // A job may still be waiting for a thread when stop() begins; it then posts nothing but goes
      // through finishSend all the same, because stop() waits for inFlight to reach 0.
      std::lock_guard<std::mutex> lock(self->mu);
      skip = self->stopping;
    }
    if (!skip) result = self->sender.post(url, body);
    self->finishSend(lane, result);
  };
  if (pool.submit(std::move(job))) return;
  // No thread to post on: tried again like a failed post.
  --inFlight;
  lane->sending = false;
  lane->retryAt = at + options.firstBackoff;
  timerWake.notify_all();
}

void Delivery::State::finishSend(const std::shared_ptr<Lane> &lane, const Result<void> &result) {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(mu);
    lane->sending = false;
    if (!stopping && isLive(lane)) {
      const SteadyClock::time_point at = now();
      if (result) {
        delivered(*lane, at, notes);
      } else {
        failed(lane, result.error(), at, notes);
      }
      if (isLive(lane) && !lane->sending && !lane->retryAt && !lane->queue.empty()) {
        startSend(lane, at);
      }
    }
  }
  // A report that calls, say, enqueue() takes mu again, so the reports run unlocked. inFlight goes
  // down only afterwards, so stop() does not return while a report of a finished post is still
  // running.
  runNotes(notes);
  std::lock_guard<std::mutex> lock(mu);
  --inFlight;
  settled.notify_all();
}

void Delivery::State::delivered(Lane &lane, SteadyClock::time_point at, Notes &notes) {
  const milliseconds latency = sinceThen(lane.queue.front().queued, at);
  const std::uint64_t id = lane.queue.front().id;
  lane.queue.pop_front();
  lane.backoff = milliseconds(0);
  lane.failingSince.reset();
  lane.lastDelivered = at;
  if (report.delivered) {
    notes.emplace_back([this, r = lane.registration, latency] { report.delivered(r, latency); });
  }
  noteDone(lane, id, notes);
}

void Delivery::State::noteDone(const Lane &lane, std::uint64_t id, Notes &notes) {
  if (report.done) notes.emplace_back([this, r = lane.registration, id] { report.done(r, id); });
}

// Three outcomes are tried in order: the whole lane goes after dropAfter of failures, the head
// alone goes after retryFor of attempts, or the head waits for another try.
void Delivery::State::failed(const std::shared_ptr<Lane> &lane, const Error &error,
                             SteadyClock::time_point at, Notes &notes) {
  lane->lastFailure = at;
  lane->lastError = error.message();
  if (!lane->failingSince) lane->failingSince = at;
  const milliseconds dropAfter = options.dropAfter;
  if (dropAfter.count() > 0 && at - *lane->failingSince >= dropAfter) {
    const std::size_t count = lane->queue.size();
    lanes.erase(registrationKey(lane->registration));
    if (report.removed) {
      notes.emplace_back(
          [this, r = lane->registration, count, error] { report.removed(r, count, error); });
    }
    return;
  }
  const Pending &head = lane->queue.front();
  if (at - *head.firstAttempt >= options.retryFor) {
    if (report.dropped) {
      notes.emplace_back([this, r = lane->registration, body = head.body] {
        report.dropped(r, DropReason::gaveUp, body);
      });
    }
    noteDone(*lane, head.id, notes);
    lane->queue.pop_front();
    // failingSince is kept, so giving up on single events does not put off dropAfter.
    lane->backoff = milliseconds(0);
    return; // the next one, if any, is posted at once
  }
  // With the defaults the pauses are 1, 2, 4, 8, 16, 32 and then 60 s (64 capped). If posts fail
  // at once, the tries fall at 0, 1, 3, 7, 15, 31 and 63 s, then every 60 s, and the event is
  // given up at 603 s, the first try past retryFor.
  lane->backoff = lane->backoff.count() == 0 ? options.firstBackoff
                                             : std::min(lane->backoff * 2, options.maxBackoff);
  lane->retryAt = at + lane->backoff;
  if (report.retrying) {
    notes.emplace_back([this, r = lane->registration, error, retryIn = lane->backoff] {
      report.retrying(r, error, retryIn);
    });
  }
  timerWake.notify_all();
}

// With mu held: the oldest waiting events beyond maxPending go (never the
// one under way).
void Delivery::State::dropOverflow(Lane &lane, Notes &notes) {
  // With maxPending 2 and a post under way, a queue of 4 has 3 waiting, so the event at index 1
  // goes. While the lane pauses for a retry, the head counts as waiting and can go too; retryAt
  // then holds for the next one.
  const std::size_t first = lane.sending ? 1 : 0;
  while (lane.queue.size() - first > options.maxPending) {
    auto oldest = lane.queue.begin() + static_cast<std::ptrdiff_t>(first);
    if (report.dropped) {
      notes.emplace_back([this, r = lane.registration, body = std::move(oldest->body)] {
        report.dropped(r, DropReason::overflow, body);
      });
    }
    noteDone(lane, oldest->id, notes);
    lane.queue.erase(oldest);
  }
}

void Delivery::State::runTimer() {
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping) {
    std::optional<SteadyClock::time_point> next;
    for (const auto &[key, lane] : lanes) {
      if (lane->retryAt && (!next || *lane->retryAt < *next)) next = lane->retryAt;
    }
    auto wait = std::chrono::duration_cast<milliseconds>(kLongestTimerWait);
    // The arguments are swapped to give the time left: a retry due in 300 ms waits 300 ms, an
    // overdue one does not wait, and one due in 5 s is looked at again after 1 s.
    if (next) wait = std::clamp(sinceThen(now(), *next), milliseconds(0), wait);
    if (wait.count() > 0) timerWake.wait_for(lock, wait);
    if (stopping) break;
    // tick() locks mu itself, and std::mutex is not recursive.
    lock.unlock();
    tick();
    lock.lock();
  }
}

void Delivery::State::tick() {
  std::lock_guard<std::mutex> lock(mu);
  if (stopping) return;
  const SteadyClock::time_point at = now();
  for (const auto &[key, lane] : lanes) {
    if (lane->sending || !lane->retryAt || *lane->retryAt > at) continue;
    if (lane->queue.empty()) {
      // Left in the past, retryAt would hold the timer's wait at zero and keep enqueue() from
      // posting.
      lane->retryAt.reset();
      continue;
    }
    startSend(lane, at);
  }
}

Delivery::Delivery(Sender sender, DeliveryOptions options, DeliveryReport report, Now now)
    : state_(
          std::make_shared<State>(std::move(sender), options, std::move(report), std::move(now))) {}

Delivery::~Delivery() { stop(); }

void Delivery::stop() {
  {
    // Setting the flag under mu means the timer either sees it before it waits or is woken from
    // the wait.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->timerWake.notify_all();
  if (state_->timer.joinable()) state_->timer.join();
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->settled.wait(lock, [&] { return state_->inFlight == 0; });
  }
  // The threads end before the process may: what each holds of libcrypto
  // (a failed post leaves an error queue) is given back.
  (void)state_->pool.closeAndWait(kSendTimeout);
}

void Delivery::start() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->timer.joinable() || state_->stopping) return;
  // The thread holds a plain pointer; stop() joins it before state_ is released.
  state_->timer = std::thread([state = state_.get()] { state->runTimer(); });
}

void Delivery::tick() { state_->tick(); }

void Delivery::enqueue(const Registration &registration, std::string body, std::uint64_t eventId) {
  Notes notes;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopping) return;
    const SteadyClock::time_point at = state_->now();
    auto &lane = state_->lanes[registrationKey(registration)];
    if (!lane) lane = std::make_shared<Lane>(Lane{.registration = registration});
    lane->queue.push_back({.body = std::move(body), .id = eventId, .queued = at});
    state_->dropOverflow(*lane, notes);
    // An event behind a pause waits even though nothing is being sent, or it would overtake the
    // failed one. With maxPending 0, dropOverflow has just removed the new event, hence the check
    // for an empty queue.
    if (!lane->sending && !lane->retryAt && !lane->queue.empty()) state_->startSend(lane, at);
  }
  runNotes(notes);
}

std::size_t Delivery::forget(const Registration &registration) {
  std::lock_guard<std::mutex> lock(state_->mu);
  const auto found = state_->lanes.find(registrationKey(registration));
  if (found == state_->lanes.end()) return 0;
  // The count includes an event under way, whose job still holds the lane; isLive() makes
  // finishSend ignore its result.
  const std::size_t count = found->second->queue.size();
  state_->lanes.erase(found);
  return count;
}

std::vector<LaneStatus> Delivery::status() const {
  std::vector<LaneStatus> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  out.reserve(state_->lanes.size());
  for (const auto &[key, lane] : state_->lanes) {
    out.push_back({.registration = lane->registration,
                   .waiting = lane->queue.size(),
                   .sending = lane->sending,
                   .lastDelivered = lane->lastDelivered,
                   .lastFailure = lane->lastFailure,
                   .lastError = lane->lastError});
  }
  return out;
}

std::vector<WaitingEvents> Delivery::waitingEvents() const {
  std::vector<WaitingEvents> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const auto &[key, lane] : state_->lanes) {
    if (lane->queue.empty()) continue;
    WaitingEvents events{.registration = lane->registration};
    for (const Pending &p : lane->queue)
      events.bodies.push_back(p.body);
    out.push_back(std::move(events));
  }
  return out;
}

std::size_t Delivery::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::size_t total = 0;
  for (const auto &[key, lane] : state_->lanes)
    total += lane->queue.size();
  return total;
}

std::size_t Delivery::sending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->inFlight;
}

Sender httpSender(net::HttpClient &client, std::chrono::milliseconds timeout) {
  // client is captured by reference and must outlive the Sender.
  return {
      .post = [&client, timeout](const std::string &url, const std::string &body) -> Result<void> {
        net::HttpRequest request = net::jsonPost(url, body);
        request.timeout = timeout;
        request.maxBodyBytes = net::kMaxReplyBytes;
        QUARN_TRY(reply, client.send(request));
        if (reply.status < 300) return {};
        return fail(net::statusErrorText(reply.status, reply.body, "listener returned ",
                                         net::BodyShown::firstKiB));
      }};
}

} // namespace quarn::relayd
