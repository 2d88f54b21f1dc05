// The dispatcher's engine: its configuration, the slot table (slots, queue
// and the mutex `mu` that guards them, slot_table.hpp) and how it reaches
// slots. It takes decoded relay events, free notices and broadcasts and
// says what became of them; the service (src/dispatcher) turns requests
// into those calls and outcomes into replies. Every request, every
// background drain and the drain timer work on the one instance for the
// life of the process.
//
// Files: dispatcher.cpp (construction, background drains, the drain timer,
// free notices and broadcasts, what is counted and noted for /status and
// /metrics), dispatch.cpp (dispatchIssue, tryDrainQueue, stopSlotForIssue),
// intake.cpp (relay events and /claude commands), slot_contact.cpp (the
// HTTP slot link).
//
// What it counts (Metrics) and notes (EventLog) as it goes:
// - every event the relay posts to /wakeup that reads as one, by type, and
//   every /claude command in it (stop included);
// - each request a slot accepts, by kind (new, follow_up, drain), with the
//   time since the /claude event arrived (for a drain: since it was queued);
// - each request queued (not one whose queued text is updated);
// - each /claude stop acted on;
// - each refusal: a command the author policy does not admit, a request
//   that finds the queue full, and an event answered 503 "busy";
// - each failed contact with a slot (identity check, wakeup, stop,
//   broadcast), by reason, which also marks the slot down until it answers;
// - each comment Forgejo did not take.
//
// Locking: the table's `mu` is held only to read or change the table, never
// while a slot or Forgejo is contacted. A dispatch, a drain or a stop
// reserves what it works on (the issue, and the slot it hands the issue
// to), contacts the slot without the lock, then commits or undoes.
// Decisions for one issue are made one at a time, in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "engine/commenter.hpp"
#include "engine/intake.hpp"
#include "engine/metrics.hpp"
#include "engine/slot_table.hpp"
#include "engine/state_journal.hpp"
#include "net/http_client.hpp"
#include "net/worker_pool.hpp"
#include "slot/messages.hpp"
#include "status/status_report.hpp"

namespace quarn::dispatcher {

class AuthorGate;

// Requests queued at most (--max-queue).
inline constexpr std::size_t kDefaultMaxQueue = 10'000;
// Bytes of queued text at most (--max-queue-bytes): what the queued events
// and intents hold (queuedBytes).
inline constexpr std::size_t kDefaultMaxQueueBytes = 64 * 1024 * 1024;
// /claude requests and closed pull requests waiting for a decision at most;
// beyond, /wakeup answers 503 "busy".
inline constexpr std::size_t kMaxWaitingRequests = 256;
// Of those, events waiting for one issue's turn at most (the one being
// decided aside); beyond, /wakeup answers 503 "busy: too many requests
// waiting for this issue".
inline constexpr std::size_t kMaxWaitingPerIssue = 32;
// Threads that carry out dispatch work (decisions, author checks,
// broadcasts) at most; more work waits for one without a thread.
inline constexpr std::size_t kMaxDispatchThreads = 128;
// How often a non-empty queue is offered to free slots (--drain-interval).
inline constexpr std::chrono::seconds kDefaultDrainInterval{30};

// What became of a relay event: the status the service answers with, and
// its text (none: an empty body).
struct EventReply {
  int status = 200;
  std::string text{};
};

// Where the reply to one relay event goes, once: later replies are dropped.
// Copies share the one delivery. Safe from any thread.
class EventAnswer {
public:
  explicit EventAnswer(std::function<void(EventReply)> deliver);
  void send(EventReply reply) const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why a contact with a slot failed.
enum class ContactProblem {
  unreachable,      // no answer at all
  healthzStatus,    // /healthz answered, but not 200
  identityMismatch, // /healthz reports another name
  identityUnproven, // with a key: /healthz does not answer the challenge
  wakeupStatus,     // /wakeup answered 300 or above
};
// "unreachable", "healthz_status", "identity_mismatch", "identity_unproven",
// "wakeup_status": the `reason` label of the contact failure counter.
[[nodiscard]] std::string_view contactProblemName(ContactProblem problem);

// A failed contact: why, and what happened. An error given without a
// problem is taken as no answer at all.
struct ContactError {
  ContactError(Error failure, ContactProblem why = ContactProblem::unreachable)
      : error(std::move(failure)), problem(why) {}
  [[nodiscard]] const std::string &message() const { return error.message(); }
  [[nodiscard]] bool isTimeout() const { return error.isTimeout(); }

  Error error;
  ContactProblem problem;
};
using ContactResult = Expected<void, ContactError>;

// How the dispatcher reaches a slot's wakeup listener. Safe from many
// threads; never called with the table's lock held.
class SlotLink {
public:
  virtual ~SlotLink() = default;
  // GET <URL>/healthz: 200 and a body naming this slot (or none); with a
  // key, also the proof that the listener holds it.
  [[nodiscard]] virtual ContactResult verifySlotIdentity(const SlotConfig &slot) = 0;
  // POST <URL>/wakeup with the JSON body; a status below 300 is success.
  [[nodiscard]] virtual ContactResult postToSlot(const SlotConfig &slot, std::string_view body) = 0;
};

// What a slot's listener answered to the identity check (GET <URL>/healthz,
// bounded by timeout): the link's verdict, and what it saw, for a caller
// that tells the user more (`doctor`). With a key, the request carries a
// random challenge and the verdict wants the listener's proof of the key.
struct SlotIdentityCheck {
  ContactResult verdict{}; // what verifySlotIdentity gives
  int status = 0;          // the reply's HTTP status; 0: no reply
  std::string reported{};  // the name its reply gives; empty: none
};
[[nodiscard]] SlotIdentityCheck checkSlotIdentity(net::HttpClient &client, const SlotConfig &slot,
                                                  std::chrono::milliseconds timeout,
                                                  const std::string &key);

// The link over HTTP, each request bounded by timeout.
// With a key, the identity check wants the answer to a challenge and posts
// are signed for the slot's name (core/hmac); the key is never sent.
[[nodiscard]] std::shared_ptr<SlotLink>
httpSlotLink(net::HttpClient &client, std::chrono::milliseconds timeout, std::string key = {});

struct DispatcherSettings {
  std::string repo;     // --repo, for reference; requests use each event's repo
  std::string selfURL;  // http://<LAN address>:<port>, sent to slots as dispatcher_url
  std::string relayURL; // --relay, for reference
  std::shared_ptr<ForgejoCommenter> commenter;
  net::HttpClient *client = nullptr; // every request to a slot listener
  std::chrono::milliseconds slotTimeout{5000};
  Logger log{Logger::Writer{}};
  // Who may command the agents; none: everyone, and no one is ignored.
  std::shared_ptr<AuthorGate> authors{};
  std::string slotKey{}; // proves the key to each slot without sending it; none when empty
  // How slots are reached; null: over HTTP with client and slotTimeout.
  std::shared_ptr<SlotLink> link{};
  // Where the table's changes are kept; null: nowhere.
  std::shared_ptr<StateJournal> journal{};
  std::size_t maxQueue = kDefaultMaxQueue;
  std::size_t maxQueueBytes = kDefaultMaxQueueBytes;
  std::size_t maxWaiting = kMaxWaitingRequests;
  std::size_t maxWaitingPerIssue = kMaxWaitingPerIssue;
  std::string version{}; // shown by /status
  // --forgejo-url, from which /status's page links issues; none when empty.
  std::string forgejoURL{};
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
  // Every slot starts free; a name given twice keeps the URL given last.
  [[nodiscard]] static std::shared_ptr<Dispatcher> create(DispatcherSettings settings,
                                                          const std::vector<SlotConfig> &slots);
  ~Dispatcher();

  // Applies a state read back at start, before serving: busy slots stay
  // busy with their assigned_at, the queue keeps its order and intents,
  // slots no longer configured are dropped, the event log gets its events
  // back. Logs and returns one line that says what was restored.
  std::string restore(const StoredState &state);

  // Request handling (dispatch.cpp). Each waits for the issue's turn.
  // arrived: when the /claude event came in, for the acceptance time.
  void dispatchIssue(const slot::wakeupEvent &evt, const std::string &intent,
                     WallClock::time_point arrived = WallClock::now());
  void tryDrainQueue();
  void stopSlotForIssue(const std::string &repo, std::int64_t issue);

  // Slot contact through the link.
  [[nodiscard]] ContactResult verifySlotIdentity(const SlotConfig &slot) const;
  [[nodiscard]] ContactResult postToSlot(const SlotConfig &slot, std::string_view body) const;

  // Event intake (intake.cpp): a relay event as the relay posted it. Called
  // on the server's event loop, it answers at once every event that waits
  // on no one and every refusal. An event that waits takes its place in the
  // issue's line at once (decisions for one issue keep arrival order); its
  // author check, when a rule is in force, runs on a dispatch thread
  // without waiting for the turn; then it waits for its turn holding no
  // thread, and a dispatch thread decides and sends the reply. Beyond
  // maxWaiting such events in all, or maxWaitingPerIssue waiting for one
  // issue's turn, it answers 503. An answer never sent is 503 "service
  // unavailable".
  void takeEvent(slot::wakeupEvent evt, const EventAnswer &answer);

  // A slot's free notice (`issue` when it names one), logged, noted and
  // followed by a drain when it releases the slot.
  SlotTable::FreeResult slotFree(const std::string &slot, std::optional<std::int64_t> issue);

  // Posts the message to every slot in turn, without the table's lock.
  struct BroadcastCount {
    int sent = 0;
    int failed = 0;
  };
  BroadcastCount broadcast(std::string_view message);

  // Runs the job on a dispatch thread (work that waits on slots or Forgejo).
  void runJob(std::function<void()> job) { startJob(std::move(job)); }

  // The whole state for /status: the table's part taken under its lock,
  // intents cut (cutIntent).
  [[nodiscard]] StatusSnapshot statusSnapshot() const;
  // The /metrics text.
  [[nodiscard]] std::string metricsText() const;

  // Copies taken under `mu`.
  [[nodiscard]] std::map<std::string, slotState> slotsSnapshot() const;
  [[nodiscard]] std::vector<queuedWork> queueSnapshot() const;
  // The slots and the queue's length at one moment, and the queue's
  // entries, shared with the table (never changed in place).
  [[nodiscard]] std::pair<std::map<std::string, slotState>, std::size_t>
  slotsAndQueueLength() const {
    return table_.slotsAndQueueLength();
  }
  [[nodiscard]] std::vector<std::shared_ptr<const queuedWork>> sharedQueue() const {
    return table_.queue();
  }
  // How many requests wait for their issue's turn holding a thread.
  [[nodiscard]] std::size_t threadsWaitingForTurn() const { return table_.threadsWaitingForTurn(); }

  // While the queue is not empty, offers it to free slots every interval,
  // on a thread of its own until stopDrainTimer (or the end). 0: never.
  void startDrainTimer(std::chrono::milliseconds interval);
  void stopDrainTimer();

  // Waits until no background drain runs, at most until the deadline.
  bool waitBackgroundIdle(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] const Logger &log() const { return settings_.log; }

  // Use create().
  Dispatcher(DispatcherSettings settings, const std::vector<SlotConfig> &slots);

  struct WakeupWork;

private:
  // A place in an issue's line, waited for at construction and left on
  // every path.
  class Turn {
  public:
    Turn(Dispatcher &dispatcher, IssueKey issue);
    ~Turn();
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

  private:
    Dispatcher &dispatcher_;
    IssueKey issue_;
    std::uint64_t ticket_;
  };

  // The event and its command, with its place in the issue's line, or null
  // when it is answered (an event that waits on no one, or a refusal).
  std::shared_ptr<WakeupWork> admitEvent(slot::wakeupEvent &&evt, const EventAnswer &answer);
  // Whether a /claude command may be acted on: with an author rule in
  // force, only one for --repo by an admitted author. A refusal is logged,
  // counted and noted.
  [[nodiscard]] bool admitted(const slot::wakeupEvent &evt, const ClaudeCommand &command);
  // Leaves the work in its issue's line to be decided when its turn comes.
  void awaitTurn(const std::shared_ptr<WakeupWork> &work);
  void handleInTurn(const WakeupWork &work);
  // Runs the job on a dispatch thread (work_).
  void startJob(std::function<void()> job);
  void handleCommentInTurn(const slot::wakeupEvent &evt, const ClaudeCommand &command,
                           WallClock::time_point arrived);
  void dispatchInTurn(const slot::wakeupEvent &evt, const std::string &intent,
                      WallClock::time_point arrived);
  // A request for an issue a slot already works on goes to that slot; false
  // when none does.
  bool followUpInTurn(const slot::wakeupEvent &evt, const std::string &intent,
                      WallClock::time_point arrived);
  // No slot took the request: it is queued, updated in the queue, or refused.
  void queueInTurn(const slot::wakeupEvent &evt, const std::string &intent);
  // Hands the request to a reserved slot: its identity check, then the post
  // of the message. A failure is logged, counted and noted under kind, and
  // undo ends the reservation (true: one more drain is due).
  bool handOver(const SlotConfig &slot, const slot::wakeupEvent &evt, const std::string &message,
                std::string_view kind, const std::function<bool()> &undo);
  // kind: kEventStop or kEventClosed, for what is noted.
  void stopInTurn(const slot::wakeupEvent &evt, std::string_view kind);
  // Hands the oldest queued request to a free slot; true when one went.
  bool drainOnce();
  // Whether a queued request may go to a slot: one read back from the state
  // file only when its author is admitted by the rule in force now (checked
  // again, without posting a refusal); else logged and noted as refused.
  bool admitsRestored(const queuedWork &work);
  // Runs tryDrainQueue on a thread of its own.
  void startDrain();
  // A failure is logged as "dispatcher: <failureLog> failed: <error>",
  // counted and noted under the event kind.
  void postCommentLogged(const slot::wakeupEvent &evt, const std::string &body,
                         std::string_view failureLog, std::string_view kind);

  // Counting and noting (dispatcher.cpp); none of them waits on the table's
  // lock for longer than a change takes.
  void noteEvent(std::string_view kind, const slot::wakeupEvent &evt, std::string outcome);
  // A slot took the request: the slot answers, the dispatch and its time
  // are counted, and the event noted.
  void noteAccepted(DispatchKind kind, const std::string &slot, const slot::wakeupEvent &evt,
                    WallClock::time_point arrived);
  // A contact failed: counted by reason, the slot marked down and, with an
  // event, "contact failed" noted under kind.
  void noteContactFailure(const std::string &slot, const ContactError &error, std::string_view kind,
                          const slot::wakeupEvent *evt);
  void noteCommentFailure(std::string_view kind, const slot::wakeupEvent &evt);
  void noteRefused(std::string_view kind, const slot::wakeupEvent &evt, RefusalReason reason);
  [[nodiscard]] std::string dispatchMessageFor(const slot::wakeupEvent &evt,
                                               const std::string &intent) const;

  DispatcherSettings settings_;
  SlotTable table_;
  std::atomic<std::size_t> waiting_{0};
  const WallClock::time_point startedAt_ = WallClock::now();
  Metrics metrics_;
  EventLog events_;
  std::atomic<bool> eventWriteFailed_{false}; // the latest event write to the journal failed

  std::mutex workMu_; // one submitter at a time
  net::WorkerPool work_{kMaxDispatchThreads, std::chrono::seconds(10)};

  std::mutex backgroundMu_;
  std::condition_variable backgroundIdle_;
  int background_ = 0;

  struct TimerState;
  std::shared_ptr<TimerState> timerState_;
  std::thread timer_;
};

} // namespace quarn::dispatcher
