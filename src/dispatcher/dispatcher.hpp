// The dispatcher service's one object: its configuration, the table of agent
// slots, the queue of requests waiting for a free slot, and the mutex `mu`
// that guards both. Every HTTP handler and every background drain works on
// the one instance for the life of the process.
//
// Locking: `mu` guards the mutable fields of the slot entries and the queue.
// dispatchIssue and stopSlotForIssue hold it across their slot contacts, so
// dispatch decisions are made one after another; tryDrainQueue, broadcasts
// and comments reach the network without it. No operation holding `mu`
// calls one that takes it; a drain after a release runs on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "dispatcher/commenter.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {

class AuthorGate;

// One configured slot, fixed at start.
struct SlotConfig {
  std::string Name; // as the slot's listener reports it on /healthz
  std::string URL;  // listener base URL, no trailing slash
};

using Clock = std::chrono::system_clock;

inline constexpr std::string_view kFree = "free";
inline constexpr std::string_view kBusy = "busy";

// The live state of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{kFree}; // "free" or "busy"
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo{};
  // When the current or last assignment was recorded; empty is the zero time.
  std::optional<Clock::time_point> AssignedAt{};
  // Internal: a queue drain has chosen this free slot and is handing it a
  // request with `mu` released; nothing else may pick it meanwhile.
  bool drainReserved = false;
  // Internal: the slot reported itself free while reserved, so it may
  // already have finished the work the drain is handing it.
  bool freedWhileReserved = false;
};

// One request waiting for a free slot.
struct queuedWork {
  slot::wakeupEvent Evt;
  std::string Intent; // never empty
};

// Request bodies are read up to this many bytes; the rest is dropped unread
// into memory, so a cut body simply fails to parse.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// The options of the dispatcher's HTTP server.
[[nodiscard]] net::ServerOptions dispatcherServerOptions();
// Whether handling a relay event waits on others: a /claude command and a
// closed pull request go to slots and Forgejo and take the dispatcher's
// lock; every other event is answered at once.
[[nodiscard]] bool eventWaits(const slot::wakeupEvent &evt);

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
  std::string slotKey{}; // added to each slot's /wakeup URL as ?key=; none when empty
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
public:
  // Every slot starts free; a name given twice keeps the URL given last.
  [[nodiscard]] static std::shared_ptr<Dispatcher> create(DispatcherSettings settings,
                                                          const std::vector<SlotConfig> &slots);

  // Request handling (dispatch.cpp, drain.cpp, stop.cpp).
  void dispatchIssue(const slot::wakeupEvent &evt, const std::string &intent);
  void tryDrainQueue();
  void stopSlotForIssue(const std::string &repo, std::int64_t issue);

  // Slot contact (slot_contact.cpp); both read only the slot's Config.
  [[nodiscard]] Result<void> verifySlotIdentity(const slotState &slot) const;
  [[nodiscard]] Result<void> postToSlot(const slotState &slot, std::string_view body) const;

  // Event intake (intake.cpp).
  void HandleWakeup(const net::ServerRequest &request, net::ServerReply &reply);
  // The same on the server's event loop, for every request but those whose
  // event waits (false: left to HandleWakeup on a handler thread).
  bool AnswerWakeupOnLoop(const net::ServerRequest &request, net::ServerReply &reply);
  void handleIssueComment(const slot::wakeupEvent &evt);
  void handlePullRequestClosed(const slot::wakeupEvent &evt);

  // Status and control endpoints (endpoints.cpp).
  void Router(net::HttpServer &server);
  void HandleSlotFree(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleSlots(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleQueue(const net::ServerRequest &request, net::ServerReply &reply);
  void HandleBroadcast(const net::ServerRequest &request, net::ServerReply &reply);

  // Copies taken under `mu`.
  [[nodiscard]] std::map<std::string, slotState> slotsSnapshot() const;
  [[nodiscard]] std::vector<queuedWork> queueSnapshot() const;

  // Waits until no background drain runs, at most until the deadline.
  bool waitBackgroundIdle(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] const Logger &log() const { return settings_.log; }

  // Use create().
  Dispatcher(DispatcherSettings settings, const std::vector<SlotConfig> &slots);

private:
  enum class Waiting { allowed, refused };
  // /wakeup; with waiting refused, an event that waits is left unanswered
  // (false) instead.
  bool answerWakeup(const net::ServerRequest &request, net::ServerReply &reply, Waiting waiting);
  // The free slots in this walk's order, with `mu` held. Each walk starts
  // one slot further on, so a slot whose checks keep failing is not the
  // first choice of every search.
  std::vector<slotState *> freeSlotsLocked();
  // The busy slot on repo/issue, with `mu` held; nullptr when none.
  slotState *slotOnIssueLocked(std::string_view repo, std::int64_t issue);
  // Runs tryDrainQueue on a thread of its own.
  void startDrain();
  void postCommentLogged(const slot::wakeupEvent &evt, const std::string &body,
                         std::string_view failureLog);
  [[nodiscard]] std::string dispatchMessageFor(const slot::wakeupEvent &evt,
                                               const std::string &intent) const;

  DispatcherSettings settings_;

  mutable std::mutex mu;
  std::map<std::string, slotState> slots; // entries never move
  std::deque<queuedWork> queue;
  std::vector<slotState *> walkOrder_; // fixed after construction
  std::size_t walkStart_ = 0;          // guarded by mu

  std::mutex backgroundMu_;
  std::condition_variable backgroundIdle_;
  int background_ = 0;
};

} // namespace quarn::dispatcher
