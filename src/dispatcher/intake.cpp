// Event intake: what the relay posts to /wakeup, and /claude commands.
#include "dispatcher/intake.hpp"

#include "core/quote.hpp"
#include "core/text.hpp"
#include "dispatcher/dispatcher.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kCommand = "/claude";
constexpr std::string_view kNoInstructions = "(no specific instructions)";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letter case is ignored the Unicode way. No code point outside ASCII
// lower-cases to a letter of "claude", "stop" or "cancel" (the only ones
// that lower-case into ASCII are U+0130 to "i" and U+212A to "k"), so
// comparing ASCII letters without case is exact here, and positions stay
// those of the comment as written.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

// lowerWord starts with a character that has no case ('/'): candidates are
// found with find() and only they are compared.
std::size_t findIgnoringCase(std::string_view text, std::string_view lowerWord) {
  for (std::size_t i = text.find(lowerWord.front()); i != std::string_view::npos;
       i = text.find(lowerWord.front(), i + 1)) {
    if (equalsIgnoringCase(text.substr(i, lowerWord.size()), lowerWord)) return i;
  }
  return std::string_view::npos;
}

} // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  const std::size_t at = findIgnoringCase(comment, kCommand);
  if (at == std::string_view::npos) return {};
  std::string_view intent = trimSpace(comment.substr(at + kCommand.size()));
  if (const auto newline = intent.find('\n'); newline != std::string_view::npos) {
    intent = trimSpace(intent.substr(0, newline));
  }
  if (equalsIgnoringCase(intent, "stop") || equalsIgnoringCase(intent, "cancel")) {
    return {.intent = {}, .stop = true, .found = true};
  }
  return {.intent = std::string(intent), .stop = false, .found = true};
}

bool eventWaits(const slot::wakeupEvent &evt) {
  if (evt.event == "issue_comment") return parseClaudeCommand(evt.comment).found;
  return evt.event == "pull_request_closed";
}

void Dispatcher::HandleWakeup(const net::ServerRequest &request, net::ServerReply &reply) {
  (void)answerWakeup(request, reply, Waiting::allowed);
}

bool Dispatcher::AnswerWakeupOnLoop(const net::ServerRequest &request, net::ServerReply &reply) {
  return answerWakeup(request, reply, Waiting::refused);
}

bool Dispatcher::answerWakeup(const net::ServerRequest &request, net::ServerReply &reply,
                              Waiting waiting) {
  if (request.method != "POST") {
    net::replyMethodNotAllowed(reply);
    return true;
  }
  if (request.bodyIncomplete) {
    net::replyText(reply, 400, "failed to read body");
    return true;
  }
  auto evt = slot::readWakeupEvent(request.body);
  if (!evt) {
    net::replyText(reply, 400, "invalid JSON");
    return true;
  }
  if (waiting == Waiting::refused && eventWaits(*evt)) return false;

  if (evt->event == "issue_comment") {
    handleIssueComment(*evt);
  } else if (evt->event == "pull_request_closed") {
    handlePullRequestClosed(*evt);
  } else if (evt->event == "action_run") {
    log().printf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt->repo,
                 evt->branch, evt->status);
  } else {
    log().printf("dispatcher: ignoring event type {}", quote(evt->event));
  }
  reply.status = 200;
  return true;
}

void Dispatcher::handleIssueComment(const slot::wakeupEvent &evt) {
  const ClaudeCommand command = parseClaudeCommand(evt.comment);
  if (!command.found) return;
  if (command.stop) {
    stopSlotForIssue(evt.repo, evt.issue);
    postCommentLogged(evt, std::string(kStopComment), "post stop-ack comment");
    return;
  }
  dispatchIssue(evt, command.intent.empty() ? std::string(kNoInstructions) : command.intent);
}

void Dispatcher::handlePullRequestClosed(const slot::wakeupEvent &evt) {
  log().printf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue,
               evt.status, evt.repo);
  stopSlotForIssue(evt.repo, evt.issue);
}

} // namespace quarn::dispatcher
