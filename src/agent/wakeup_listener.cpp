#include "agent/wakeup_listener.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hmac.hpp"
#include "core/json.hpp"
#include "core/json_compact.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "slot/messages.hpp"

namespace quarn::agent {
namespace {

// What an entry costs beyond its body, so that empty bodies count too.
constexpr std::size_t kEntryCharge = 64;

std::string_view trimAsciiSpace(std::string_view s) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && isSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// One pending-list element: the body compacted as written, or, when it is
// not JSON, a JSON string holding its text.
void appendPendingElement(std::string &out, const std::string &body) {
  if (auto compact = compactJson(body)) {
    out += *compact;
    return;
  }
  appendJsonString(out, body);
}

} // namespace

Result<std::shared_ptr<LineOutput>> LineOutput::openAppend(const std::string &path,
                                                           bool ownFileOnly) {
  const auto notOurs = [&] { return fail("open {}: not a regular file of this user", path); };
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  // Without O_NONBLOCK, opening a FIFO waits for a reader, before any check.
  if (ownFileOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd.valid()) {
    // What a non-blocking open of a FIFO without a reader (or a socket) gives.
    if (ownFileOnly && errno == ENXIO) return notOurs();
    return fail("open {}: {}", path, std::strerror(errno));
  }
  if (ownFileOnly) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return notOurs();
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      return fail("open {}: {}", path, std::strerror(errno));
    }
  }
  return std::make_shared<LineOutput>(fd.release(), Ownership::owned);
}

bool LineOutput::write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return false;
  std::string fresh;
  std::string_view data = text;
  if (midLine_) {
    fresh.reserve(text.size() + 1);
    fresh += '\n';
    fresh += text;
    data = fresh;
  }
  const std::size_t written = writeSome(fd_, data);
  if (written > 0) midLine_ = data[written - 1] != '\n';
  return written == data.size();
}

void LineOutput::close() {
  std::lock_guard<std::mutex> lock(mu_);
  owned_.reset();
  fd_ = -1;
}

EventFilter parseEventFilter(std::string_view text) {
  EventFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trimAsciiSpace(text.substr(0, comma));
    if (!piece.empty()) filter.emplace(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

std::string describeEventFilter(const EventFilter &filter) {
  std::string out;
  for (const auto &name : filter) { // std::set keeps byte order
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::string eventTypeOf(std::string_view body) {
  auto value = parseJson(body);
  if (!value || !value->is_object()) return {};
  // "event" as written, else the first member of that name in any case.
  std::string key = "event";
  if (!value->contains(key)) {
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (equalFold(it.key(), key)) {
        key = it.key();
        break;
      }
    }
  }
  std::string event;
  if (!ObjectReader(*value).field(key, event).finish()) return {};
  return event;
}

struct WakeupListener::State {
  WakeupListenerConfig config;
  std::shared_ptr<LineOutput> output;
  std::function<void(std::string_view)> warn;

  std::mutex mu; // guards pending, pendingBytes and lastDispatchIssue
  std::deque<std::string> pending;
  std::size_t pendingBytes = 0;
  std::int64_t lastDispatchIssue = 0;

  void handleWakeup(const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "POST") return net::replyMethodNotAllowed(reply);
    // A body cut short counts as what arrived. It is kept as it will stand
    // in the /pending reply, so the bound counts what that reply holds
    // (escapes make a body up to six times longer) and /pending only joins.
    const std::int64_t dispatched = slot::dispatchMessageIssue(req.body);
    std::string element;
    appendPendingElement(element, req.body);
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (dispatched != 0) lastDispatchIssue = dispatched;
      pendingBytes += element.size() + kEntryCharge;
      pending.push_back(std::move(element));
      while (pendingBytes > config.maxPendingBytes && pending.size() > 1) {
        pendingBytes -= pending.front().size() + kEntryCharge;
        pending.pop_front();
        ++dropped;
      }
    }
    if (dropped > 0 && warn) {
      warn(fmt::format("warning: pending list over {} bytes, dropped {} oldest notifications\n",
                       config.maxPendingBytes, dropped));
    }
    const bool emit = config.filter.empty() || config.filter.contains(eventTypeOf(req.body));
    if (emit) {
      std::string line;
      line.reserve(req.body.size() + 8);
      line += "WAKEUP ";
      line += req.body;
      line += '\n';
      (void)output->write(line); // a failed write is not the sender's concern
    }
    reply.status = 200;
  }

  // On a thread of the pool: joining tens of megabytes must not hold up the
  // event loop, which writes the reply as it is, without a copy.
  void handlePending(const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET") return net::replyMethodNotAllowed(reply);
    std::deque<std::string> taken;
    {
      std::lock_guard<std::mutex> lock(mu);
      taken.swap(pending);
      pendingBytes = 0;
    }
    std::size_t size = 3;
    for (const std::string &element : taken)
      size += element.size() + 1;
    std::string &json = reply.body;
    json.reserve(size);
    json = "[";
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (i > 0) json += ',';
      json += taken[i];
      std::string().swap(taken[i]); // what is copied goes at once
    }
    json += "]\n";
    reply.status = 200;
    reply.contentType = "application/json";
  }

  void handleHealthz(const net::ServerRequest &req, net::ServerReply &reply) {
    if (!config.key.empty()) answerChallenge(req, reply);
    if (config.slot.empty()) {
      reply.status = 200;
      return;
    }
    net::replyJson(reply, slot::writeIdentityReply(config.slot));
  }

  // The dispatcher's identity check: the proof that this listener holds the
  // key, for its own name. Whoever holds the port without the key cannot
  // make it.
  void answerChallenge(const net::ServerRequest &req, net::ServerReply &reply) const {
    const auto challenge = net::findHeader(req.headers, kChallengeField);
    if (!challenge || challenge->empty() || challenge->size() > kMaxChallengeBytes) return;
    reply.headers.emplace_back(kProofField,
                               identityProof(config.key, slotAudience(config.slot), *challenge));
  }
};

void guardWithKey(net::ServerOptions &options, const std::string &key, std::string_view slot,
                  const std::string &relayToken) {
  options.key = key;
  options.openPaths = {"/healthz"};
  options.signatureAudience = slotAudience(slot);
  options.relayToken = relayToken;
  options.relayPaths = {"/wakeup"};
}

WakeupListener::WakeupListener(WakeupListenerConfig config, std::shared_ptr<LineOutput> output,
                               std::function<void(std::string_view)> warn)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->output = std::move(output);
  state_->warn = std::move(warn);
}

std::optional<std::int64_t> WakeupListener::lastDispatchIssue() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->lastDispatchIssue == 0) return std::nullopt;
  return state_->lastDispatchIssue;
}

void WakeupListener::addRoutes(net::HttpServer &server) const {
  // /wakeup and /healthz never wait: the event loop answers them. /pending
  // goes to the pool.
  auto state = state_;
  const auto onLoop =
      [state](void (State::*handler)(const net::ServerRequest &, net::ServerReply &)) {
        return [state, handler](const net::ServerRequest &req, net::ServerReply &reply) {
          ((*state).*handler)(req, reply);
          return true;
        };
      };
  const auto onPool =
      [state](void (State::*handler)(const net::ServerRequest &, net::ServerReply &)) {
        return [state, handler](const net::ServerRequest &req, net::ServerReply &reply) {
          ((*state).*handler)(req, reply);
        };
      };
  server.route("/wakeup", onPool(&State::handleWakeup), onLoop(&State::handleWakeup));
  server.route("/pending", onPool(&State::handlePending));
  server.route("/healthz", onPool(&State::handleHealthz), onLoop(&State::handleHealthz));
}

} // namespace quarn::agent
