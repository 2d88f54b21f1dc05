#include "agent/wakeup_listener.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hmac.hpp"
#include "core/json.hpp"
#include "core/json_compact.hpp"
#include "core/json_escape.hpp"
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

// The size of the /pending reply for entries of these sizes: "[", the
// elements with commas between them, "]\n".
std::size_t pendingReplySize(std::size_t entries, std::size_t elementBytes) {
  return 3 + elementBytes + (entries > 0 ? entries - 1 : 0);
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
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

bool filterAdmits(const EventFilter &filter, std::string_view body) {
  if (filter.empty()) return true;
  // Without a backslash a string's text reads as written, but for invalid
  // bytes, which read as U+FFFD: an event type made of ASCII is then in the
  // body as it is.
  if (body.find('\\') == std::string_view::npos) {
    const bool mayName = std::any_of(filter.begin(), filter.end(), [&](const std::string &name) {
      return !isAscii(name) || body.find(name) != std::string_view::npos;
    });
    if (!mayName) return false;
  }
  return filter.contains(eventTypeOf(body));
}

std::size_t pendingElementSize(std::string_view body) {
  if (auto compact = compactJsonSize(body)) return *compact;
  return jsonStringSize(body);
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

struct WakeupListener::State : std::enable_shared_from_this<State> {
  // A body as received, and the bytes it takes in the /pending reply.
  struct Entry {
    std::string body;
    std::size_t size;

    // What the bound counts: the larger of the body held and its place in
    // the reply (white space makes a body larger than its compact form).
    [[nodiscard]] std::size_t charge() const { return std::max(body.size(), size) + kEntryCharge; }
  };

  // Holds its share of the reply budget until the server has written the
  // reply (or dropped its connection).
  class ReplyLease {
  public:
    ReplyLease(std::shared_ptr<State> state, std::size_t bytes)
        : state_(std::move(state)), bytes_(bytes) {}
    ~ReplyLease() {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->replyBytes -= bytes_;
    }
    ReplyLease(const ReplyLease &) = delete;
    ReplyLease &operator=(const ReplyLease &) = delete;

  private:
    std::shared_ptr<State> state_;
    std::size_t bytes_;
  };

  WakeupListenerConfig config;
  std::shared_ptr<LineOutput> output;
  std::function<void(std::string_view)> warn;

  // Guards pending, elementBytes, pendingBytes, lastDispatchIssue and
  // replyBytes.
  mutable std::mutex mu;
  std::deque<Entry> pending;
  std::size_t elementBytes = 0; // the sum of the entries' sizes
  std::size_t pendingBytes = 0; // the sum of their charges
  std::int64_t lastDispatchIssue = 0;
  std::size_t replyBytes = 0;      // of /pending replies held by the server
  std::size_t droppedUnwarned = 0; // drops not yet in a warning
  std::chrono::steady_clock::time_point lastDropWarning{};
  bool warnedOfDrops = false;

  // The drops to warn of now, 0 when the warning waits. Under mu.
  std::size_t dropsToWarnLocked(std::size_t dropped) {
    droppedUnwarned += dropped;
    if (droppedUnwarned == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (warnedOfDrops && now - lastDropWarning < config.dropWarningInterval) return 0;
    warnedOfDrops = true;
    lastDropWarning = now;
    return std::exchange(droppedUnwarned, 0);
  }
  void warnOfDrops(std::size_t dropped) const {
    if (dropped == 0 || !warn) return;
    warn(fmt::format("warning: pending list over {} bytes, dropped {} oldest notifications\n",
                     config.maxPendingBytes, dropped));
  }

  void handleWakeup(const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "POST") return net::replyMethodNotAllowed(reply);
    // A body cut short counts as what arrived. It is kept as received; the
    // bound counts it as the /pending reply will write it (escapes make a
    // body up to six times longer), measured without writing it.
    const std::int64_t dispatched = slot::dispatchMessageIssue(req.body);
    const std::size_t size = pendingElementSize(req.body);
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (dispatched != 0) lastDispatchIssue = dispatched;
      pending.push_back({req.body, size});
      elementBytes += size;
      pendingBytes += pending.back().charge();
      while (pendingBytes > config.maxPendingBytes && pending.size() > 1) {
        elementBytes -= pending.front().size;
        pendingBytes -= pending.front().charge();
        pending.pop_front();
        ++dropped;
      }
      if (dropped != 0) dropped = dropsToWarnLocked(dropped);
    }
    warnOfDrops(dropped);
    if (filterAdmits(config.filter, req.body)) {
      std::string line;
      line.reserve(req.body.size() + 8);
      line += "WAKEUP ";
      line += req.body;
      line += '\n';
      (void)output->write(line); // a failed write is not the sender's concern
    }
    reply.status = 200;
  }

  // On a thread of the pool: compacting tens of megabytes must not hold up
  // the event loop, which writes the reply as it is, without a copy.
  void handlePending(const net::ServerRequest &req, net::ServerReply &reply) {
    if (req.method != "GET") return net::replyMethodNotAllowed(reply);
    std::deque<Entry> taken;
    std::size_t size = 0;
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      size = pendingReplySize(pending.size(), elementBytes);
      // Over the budget the list stays where it is, for a later request.
      if (replyBytes > 0 && replyBytes + size > config.maxPendingReplyBytes) {
        return net::replyText(reply, 503, "service unavailable");
      }
      // Drops still unwarned are told now, as the list they left goes.
      dropped = std::exchange(droppedUnwarned, 0);
      taken.swap(pending);
      elementBytes = 0;
      pendingBytes = 0;
      replyBytes += size;
    }
    warnOfDrops(dropped);
    reply.keepUntilSent = std::make_shared<ReplyLease>(shared_from_this(), size);
    std::string &json = reply.body;
    json.reserve(size);
    json = "[";
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (i > 0) json += ',';
      appendPendingElement(json, taken[i].body);
      std::string().swap(taken[i].body); // what is copied goes at once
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

std::size_t WakeupListener::pendingReplyBytes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->replyBytes;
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
