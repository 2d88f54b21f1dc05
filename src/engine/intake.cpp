// Event intake: the relay's events, and /claude commands.
#include "engine/intake.hpp"

#include <atomic>
#include <functional>

#include "core/quote.hpp"
#include "core/text.hpp"
#include "engine/authors.hpp"
#include "engine/dispatcher.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kCommand = "/claude";
constexpr std::string_view kNoInstructions = "(no specific instructions)";

// Letter case is ignored the Unicode way. No code point outside ASCII
// lower-cases to a letter of "claude", "stop" or "cancel" (the only ones
// that lower-case into ASCII are U+0130 to "i" and U+212A to "k"), so
// comparing ASCII letters without case (equalFold) is exact here, and
// positions stay those of the comment as written.

// lowerWord starts with a character that has no case ('/'): candidates are
// found with find() and only they are compared.
std::size_t findIgnoringCase(std::string_view text, std::string_view lowerWord) {
  for (std::size_t i = text.find(lowerWord.front()); i != std::string_view::npos;
       i = text.find(lowerWord.front(), i + 1)) {
    if (equalFold(text.substr(i, lowerWord.size()), lowerWord)) return i;
  }
  return std::string_view::npos;
}

// What the author gate posts goes through the dispatcher's commenter; a
// failure is also counted and noted.
class NotingCommenter final : public ForgejoCommenter {
public:
  NotingCommenter(ForgejoCommenter &inner, std::function<void()> onFailure)
      : inner_(inner), onFailure_(std::move(onFailure)) {}
  Result<void> PostComment(const std::string &repo, std::int64_t issue,
                           const std::string &body) override {
    auto posted = inner_.PostComment(repo, issue, body);
    if (!posted) onFailure_();
    return posted;
  }

private:
  ForgejoCommenter &inner_;
  std::function<void()> onFailure_;
};

std::string_view kindOf(const slot::wakeupEvent &evt, const ClaudeCommand &command) {
  if (evt.event == "pull_request_closed") return kEventClosed;
  return command.stop ? kEventStop : kEventRequest;
}

} // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  const std::size_t at = findIgnoringCase(comment, kCommand);
  if (at == std::string_view::npos) return {};
  std::string_view intent = trimSpace(comment.substr(at + kCommand.size()));
  if (const auto newline = intent.find('\n'); newline != std::string_view::npos) {
    intent = trimSpace(intent.substr(0, newline));
  }
  if (equalFold(intent, "stop") || equalFold(intent, "cancel")) {
    return {.intent = {}, .stop = true, .found = true};
  }
  return {.intent = std::string(intent), .stop = false, .found = true};
}

std::string requestIntent(std::string_view comment) {
  ClaudeCommand command = parseClaudeCommand(comment);
  if (!command.found || command.stop) return {};
  if (command.intent.empty()) return std::string(kNoInstructions);
  return std::move(command.intent);
}

struct EventAnswer::State {
  std::atomic<bool> sent{false};
  std::function<void(EventReply)> deliver;
};

EventAnswer::EventAnswer(std::function<void(EventReply)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void EventAnswer::send(EventReply reply) const {
  if (state_->sent.exchange(true)) return;
  state_->deliver(std::move(reply));
}

// A relay event that waits, read once on the event loop: its command, when
// it arrived, its place in the issue's line and its reply. It leaves the
// line when handled, or when it goes without being handled (then, as a
// reply that was never sent, 503).
struct Dispatcher::WakeupWork {
  WakeupWork(std::shared_ptr<Dispatcher> owner, slot::wakeupEvent event, ClaudeCommand cmd,
             EventAnswer later)
      : dispatcher(std::move(owner)), evt(std::move(event)), command(std::move(cmd)),
        reply(std::move(later)), ticket(dispatcher->table_.joinLine({evt.repo, evt.issue})) {}
  ~WakeupWork() {
    reply.send({.status = 503, .text = "service unavailable"}); // nothing when it was answered
    finish();
  }
  // Leaves the issue's line and the backlog, once.
  void finish() {
    if (finished.exchange(true)) return;
    --dispatcher->waiting_;
    if (dispatcher->table_.leaveLine({evt.repo, evt.issue}, ticket)) dispatcher->startDrain();
  }
  // 200 with an empty body: the event is handled. The next request for the
  // issue need not wait for this reply's writing.
  void handled() {
    finish();
    reply.send({});
  }
  WakeupWork(const WakeupWork &) = delete;
  WakeupWork &operator=(const WakeupWork &) = delete;

  std::shared_ptr<Dispatcher> dispatcher;
  slot::wakeupEvent evt;
  ClaudeCommand command; // for a comment
  WallClock::time_point arrived = WallClock::now();
  EventAnswer reply;
  std::uint64_t ticket;
  std::atomic<bool> finished{false};
};

void Dispatcher::takeEvent(slot::wakeupEvent evt, const EventAnswer &answer) {
  auto work = admitEvent(std::move(evt), answer);
  if (!work) return;
  const bool checksAuthor = work->evt.event == "issue_comment" && settings_.authors &&
                            settings_.authors->policy().filters();
  if (!checksAuthor) return awaitTurn(work);
  // The author is checked at once, beside the line, not when the turn comes:
  // a refused event holds up no one and never waits for a turn.
  startJob([work] {
    if (!work->dispatcher->admitted(work->evt, work->command)) return work->handled();
    work->dispatcher->awaitTurn(work);
  });
}

void Dispatcher::awaitTurn(const std::shared_ptr<WakeupWork> &work) {
  const IssueKey issue{work->evt.repo, work->evt.issue};
  auto inTurn = [work] {
    // A request whose client has gone is still handled: the relay delivered it.
    work->dispatcher->handleInTurn(*work);
    work->handled();
  };
  if (table_.whenTurn(issue, work->ticket, std::move(inTurn), settings_.maxWaitingPerIssue)) return;
  log().printf("dispatcher: busy: {} requests waiting for issue={} repo={}, refused event",
               settings_.maxWaitingPerIssue, work->evt.issue, work->evt.repo);
  noteRefused(kindOf(work->evt, work->command), work->evt, RefusalReason::busy);
  work->finish();
  work->reply.send({.status = 503, .text = "busy: too many requests waiting for this issue"});
}

std::shared_ptr<Dispatcher::WakeupWork> Dispatcher::admitEvent(slot::wakeupEvent &&evt,
                                                               const EventAnswer &answer) {
  metrics_.countRelayEvent(evt.event);
  ClaudeCommand command;
  if (evt.event == "issue_comment") {
    // Comments of ignored users (such as the token's own account) are never
    // read for /claude.
    if (settings_.authors && settings_.authors->ignores(evt.user)) {
      answer.send({});
      return nullptr;
    }
    command = parseClaudeCommand(evt.comment);
    if (!command.found) {
      answer.send({});
      return nullptr;
    }
    metrics_.countClaudeRequest();
  } else if (evt.event == "action_run") {
    log().printf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.repo,
                 evt.branch, evt.status);
    answer.send({});
    return nullptr;
  } else if (evt.event != "pull_request_closed") {
    log().printf("dispatcher: ignoring event type {}", quote(evt.event));
    answer.send({});
    return nullptr;
  }
  if (waiting_.fetch_add(1) >= settings_.maxWaiting) {
    --waiting_;
    log().printf("dispatcher: busy: {} requests waiting, refused event for issue={} repo={}",
                 settings_.maxWaiting, evt.issue, evt.repo);
    noteRefused(kindOf(evt, command), evt, RefusalReason::busy);
    answer.send({.status = 503, .text = "busy"});
    return nullptr;
  }
  return std::make_shared<WakeupWork>(shared_from_this(), std::move(evt), std::move(command),
                                      answer);
}

bool Dispatcher::admitted(const slot::wakeupEvent &evt, const ClaudeCommand &command) {
  if (!settings_.authors) return true;
  const std::string_view kind = kindOf(evt, command);
  // A rule names who may command the agents on --repo; an event naming
  // another repository (one its sender owns, say) is not asked about.
  if (settings_.authors->policy().filters() && !equalFold(evt.repo, settings_.repo)) {
    log().printf("dispatcher: ignoring /claude from {} on issue={} repo={}: not the repository {}",
                 quote(evt.user), evt.issue, evt.repo, settings_.repo);
    noteRefused(kind, evt, RefusalReason::author);
    return false;
  }
  // Who may command the agents: asked of Forgejo without the table's lock.
  NotingCommenter commenter(*settings_.commenter, [&] { noteCommentFailure(kind, evt); });
  if (settings_.authors->admit(evt, commenter, log())) return true;
  noteRefused(kind, evt, RefusalReason::author);
  return false;
}

void Dispatcher::handleInTurn(const WakeupWork &work) {
  if (work.evt.event == "pull_request_closed") {
    log().printf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", work.evt.issue,
                 work.evt.status, work.evt.repo);
    return stopInTurn(work.evt, kEventClosed);
  }
  handleCommentInTurn(work.evt, work.command, work.arrived);
}

void Dispatcher::handleCommentInTurn(const slot::wakeupEvent &evt, const ClaudeCommand &command,
                                     WallClock::time_point arrived) {
  if (command.stop) {
    metrics_.countStop();
    // A queued request is not started after all.
    if (table_.removeQueued({evt.repo, evt.issue})) {
      log().printf("dispatcher: removed queued request for issue={} repo={}", evt.issue, evt.repo);
    }
    stopInTurn(evt, kEventStop);
    postCommentLogged(evt, std::string(kStopComment), "post stop-ack comment", kEventStop);
    return;
  }
  dispatchInTurn(evt, command.intent.empty() ? std::string(kNoInstructions) : command.intent,
                 arrived);
}

} // namespace quarn::dispatcher
