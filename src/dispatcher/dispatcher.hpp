// The dispatcher service's one object: its configuration, the slot table
// (slots, queue and the mutex `mu` that guards them, slot_table.hpp) and how
// it reaches slots. Every HTTP handler, every background drain and the drain
// timer work on the one instance for the life of the process.
//
// Files: dispatcher.cpp (construction, background drains, the drain timer,
// what is counted and noted for /status and /metrics), dispatch.cpp
// (dispatchIssue, tryDrainQueue, stopSlotForIssue), intake.cpp (/wakeup and
// /claude commands), endpoints.cpp (the other routes), slot_contact.cpp (the
// HTTP slot link), status_json.cpp (the JSON of /slots and /queue).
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "dispatcher/commenter.hpp"
#include "dispatcher/intake.hpp"
#include "dispatcher/metrics.hpp"
#include "dispatcher/slot_table.hpp"
#include "dispatcher/state_journal.hpp"
#include "dispatcher/status_report.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/worker_pool.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {

class AuthorGate;

// Request bodies are read up to this many bytes; the rest is dropped unread
// into memory, so a cut body simply fails to parse.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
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

// The options of the dispatcher's HTTP server.
[[nodiscard]] net::ServerOptions dispatcherServerOptions();
// Whether handling a relay event waits on others: a /claude command and a
// closed pull request go to slots and Forgejo; every other event is
// answered at once.
[[nodiscard]] bool eventWaits(const slot::wakeupEvent &evt);

// How the dispatcher reaches a slot's wakeup listener. Safe from many
// threads; never called with the table's lock held.
class SlotLink {
public:
  virtual ~SlotLink() = default;
  // GET <URL>/healthz: 200 and a body naming this slot (or none); with a
  // key, also the proof that the listener holds it.
  [[nodiscard]] virtual Result<void> verifySlotIdentity(const SlotConfig &slot) = 0;
  // POST <URL>/wakeup with the JSON body; a status below 300 is success.
  [[nodiscard]] virtual Result<void> postToSlot(const SlotConfig &slot, std::string_view body) = 0;
};

// Which contact with a slot failed, and why, as the counters name it:
// "identity_mismatch" (/healthz reports another name), "identity_unproven"
// (with a key: /healthz does not answer the challenge), "healthz_status"
// (/healthz answered but not 200), "wakeup_status" (/wakeup answered 300 or
// above), "unreachable" (no answer at all).
enum class SlotContact { identity, wakeup };
[[nodiscard]] std::string_view contactFailureReason(SlotContact contact, const Error &error);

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
  [[nodiscard]] Result<void> verifySlotIdentity(const SlotConfig &slot) const;
  [[nodiscard]] Result<void> postToSlot(const SlotConfig &slot, std::string_view body) const;

  // Event intake (intake.cpp).
  // /wakeup on the server's event loop: answers at once every event that
  // waits on no one and every refusal. An event that waits takes its place
  // in the issue's line at once (decisions for one issue keep arrival
  // order); its author check, when a rule is in force, runs on a dispatch
  // thread without waiting for the turn; then it waits for its turn holding
  // no thread, and a dispatch thread decides and sends the reply. Beyond
  // maxWaiting such events in all, or maxWaitingPerIssue waiting for one
  // issue's turn, it answers 503.
  void AcceptWakeup(net::ServerRequest &&request, const net::DeferredReply &reply);
  // The same for a caller that waits for the reply.
  void HandleWakeup(const net::ServerRequest &request, net::ServerReply &reply);
  void handleIssueComment(const slot::wakeupEvent &evt);
  void handlePullRequestClosed(const slot::wakeupEvent &evt);

  // Status and control endpoints (endpoints.cpp).
  void Router(net::HttpServer &server);
  void HandleSlotFree(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleSlots(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleQueue(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleBroadcast(const net::ServerRequest &request, net::ServerReply &reply);
  // GET /status (JSON, status_report.hpp), GET /metrics (Prometheus text),
  // GET / (the status page).
  void HandleStatus(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleMetrics(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleStatusPage(const net::ServerRequest &request, net::ServerReply &reply);

  // The whole state for /status: the table's part taken under its lock,
  // intents cut (cutIntent).
  [[nodiscard]] StatusSnapshot statusSnapshot() const;
  // The /metrics text.
  [[nodiscard]] std::string metricsText() const;

  // Copies taken under `mu`.
  [[nodiscard]] std::map<std::string, slotState> slotsSnapshot() const;
  [[nodiscard]] std::vector<queuedWork> queueSnapshot() const;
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

  // The parsed event and command of a /wakeup, with its place in the
  // issue's line, or null when the reply is made (an error, an event that
  // waits on no one, or a refusal).
  std::shared_ptr<WakeupWork> readWakeup(const net::ServerRequest &request, net::ServerReply &reply,
                                         const net::DeferredReply &later);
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
  void noteContactFailure(const std::string &slot, SlotContact contact, const Error &error,
                          std::string_view kind, const slot::wakeupEvent *evt);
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
