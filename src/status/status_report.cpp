/*
 * Turns a StatusSnapshot into the /status JSON and back, and derives slot states and gauges from
 * the same data. The writer makes a head, the queue's entries and a tail as separate texts;
 * writeStatusReply joins them in one string and statusReplyPieces hands them out over several
 * calls. readStatusReply first works out the dispatcher's clock, then passes it to readSlot and
 * readQueued, which use it where a time is missing. EventLog is shared between threads and keeps
 * its ring behind a mutex.
 */
#include "status/status_report.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/time_text.hpp"
#include "core/utf8.hpp"

namespace quarn::dispatcher {
namespace {

Json timeJson(const std::optional<WallClock::time_point> &time) {
  if (!time) return nullptr;
  return formatUtcTime(*time);
}

Json slotJson(const SlotStatus &slot) {
  Json j = Json::object();
  j["name"] = slot.name;
  j["url"] = slot.url;
  j["state"] = slotStateName(slot);
  // Null for a slot without work. The six members below are then written as null rather than left
  // out, so a slot has the same members in every state.
  const SlotAssignment *a = slot.assignment ? &*slot.assignment : nullptr;
  j["issue"] = a ? Json(a->issue) : Json(nullptr);
  j["repo"] = a ? Json(a->repo) : Json(nullptr);
  j["title"] = a ? Json(a->title) : Json(nullptr);
  j["user"] = a ? Json(a->user) : Json(nullptr);
  j["intent"] = a ? Json(a->intent) : Json(nullptr);
  j["assigned_at"] = a ? timeJson(a->assignedAt) : Json(nullptr);
  // Does not depend on the state: a busy or free slot still shows its last failure.
  if (slot.lastFailure) {
    j["last_failure"] = {{"time", formatUtcTime(slot.lastFailure->time)},
                         {"reason", slot.lastFailure->reason}};
  } else {
    j["last_failure"] = nullptr;
  }
  return j;
}

Json countersJson(const MetricsCounters &c) {
  Json j = Json::object();
  j["relay_events"] = Json(c.relayEvents);
  j["claude_requests"] = c.claudeRequests;
  j["dispatches"] = Json(c.dispatches);
  j["queued"] = c.queued;
  j["stops"] = c.stops;
  j["refused"] = c.refused;
  j["slot_contact_failures"] = Json(c.slotContactFailures);
  j["comment_failures"] = c.commentFailures;
  return j;
}

Json queuedJson(const queuedWork &work, std::int64_t position) {
  return {{"position", position},  {"issue", work.evt.issue},
          {"repo", work.evt.repo}, {"user", work.evt.user},
          {"intent", work.intent}, {"queued_at", formatUtcTime(work.queuedAt)}};
}

// Everything before the queue's entries: {"counters":…,"events":[…],
// ["forgejo_url":…,]"queue":[
std::string statusHead(const StatusSnapshot &status) {
  Json events = Json::array();
  for (const EventRecord &event : status.events) {
    events.push_back({{"time", formatUtcTime(event.time)},
                      {"kind", event.kind},
                      {"issue", event.issue},
                      {"repo", event.repo},
                      {"user", event.user},
                      {"outcome", event.outcome}});
  }
  // These names sort before "queue" and those in statusTail after it, which keeps the joined reply
  // in byte order. A new member has to go on the side where its name sorts.
  Json head = Json::object();
  head["counters"] = countersJson(status.counters);
  head["events"] = std::move(events);
  if (!status.forgejoUrl.empty()) head["forgejo_url"] = status.forgejoUrl;
  std::string out = writeJson(head);
  // Overwrites the closing brace: {"counters":{},"events":[]} becomes {"counters":{},"events":[],
  // and the queue can follow. The object is never empty here, so the comma always has a member
  // before it.
  out.back() = ','; // the object goes on
  return out + "\"queue\":[";
}

// Everything after them: ],"slots":[…],"started_at":…,"uptime_seconds":…,
// "version":…} and the newline.
std::string statusTail(const StatusSnapshot &status) {
  Json slots = Json::array();
  for (const SlotStatus &slot : status.slots)
    slots.push_back(slotJson(slot));
  const auto started = std::chrono::floor<std::chrono::seconds>(status.startedAt);
  // Counted from the floored start, so that started_at plus uptime_seconds gives the current
  // second. A start at 10.7 s and now at 15.2 s give 10 and 5, which add up to 15; counting from
  // 10.7 would give 4 and a clock one second behind.
  const auto uptime = std::chrono::floor<std::chrono::seconds>(status.now - started);
  Json tail = Json::object();
  tail["slots"] = std::move(slots);
  tail["started_at"] = formatUtcTime(started);
  // A clock set back to before the start gives 0, not a negative uptime.
  tail["uptime_seconds"] = std::max<std::int64_t>(0, uptime.count());
  tail["version"] = status.version;
  std::string text = writeJson(tail);
  // Closes the queue's array and drops the tail's opening brace, so {"slots":[] goes on as
  // ],"slots":[] inside the object that statusHead began.
  return "]," + text.substr(1) + "\n";
}

// Reads an optional string member that may be null.
Result<std::string> optionalText(const Json &object, const char *key) {
  const auto found = object.find(key);
  // Missing and null both become an empty string, which the caller cannot tell from an empty one
  // in the reply. optionalTime relies on this to treat all three as no time.
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) return fail("{}: not a string", key);
  return found->get<std::string>();
}

Result<std::optional<WallClock::time_point>> optionalTime(const Json &object, const char *key) {
  QUARN_TRY(text, optionalText(object, key));
  if (text.empty()) return std::optional<WallClock::time_point>();
  auto time = parseRfc3339(text);
  if (!time) return fail("{}: not an RFC 3339 time", key);
  return time;
}

// The work of a slot shown busy; a missing assigned_at is the reply's now.
Result<SlotAssignment> readAssignment(const Json &entry, WallClock::time_point now) {
  SlotAssignment a;
  ObjectReader ra(entry);
  ra.field("issue", a.issue);
  if (auto ok = ra.finish(); !ok) return failWrapped("reading /status", ok.error());
  QUARN_TRY(repo, optionalText(entry, "repo"));
  QUARN_TRY(title, optionalText(entry, "title"));
  QUARN_TRY(user, optionalText(entry, "user"));
  QUARN_TRY(intent, optionalText(entry, "intent"));
  QUARN_TRY(assignedAt, optionalTime(entry, "assigned_at"));
  a.repo = std::move(repo);
  a.title = std::move(title);
  a.user = std::move(user);
  a.intent = std::move(intent);
  a.assignedAt = assignedAt.value_or(now);
  return a;
}

// One of the reply's slots.
Result<SlotStatus> readSlot(const Json &entry, WallClock::time_point now) {
  if (!entry.is_object()) return fail("reading /status: a slot is not an object");
  SlotStatus slot;
  std::string state;
  ObjectReader r(entry);
  r.field("name", slot.name).field("url", slot.url).field("state", state);
  if (auto ok = r.finish(); !ok) return failWrapped("reading /status", ok.error());
  // A state other than "busy" or "down" sets neither member, so slotStateName calls such a slot
  // free.
  slot.lastContactFailed = state == "down";
  if (state == "busy") {
    QUARN_TRY(a, readAssignment(entry, now));
    slot.assignment = std::move(a);
  }
  const auto failure = entry.find("last_failure");
  // Null, missing or not an object all mean no failure. A failure without a time gets the clock's
  // epoch, not the reply's now.
  if (failure != entry.end() && failure->is_object()) {
    QUARN_TRY(reason, optionalText(*failure, "reason"));
    QUARN_TRY(when, optionalTime(*failure, "time"));
    slot.lastFailure = ContactFailure{when.value_or(WallClock::time_point{}), reason};
  }
  return slot;
}

// One of the reply's queued requests: its repo, issue, user, intent and
// time; a missing queued_at is the reply's now.
Result<queuedWork> readQueued(const Json &entry, WallClock::time_point now) {
  if (!entry.is_object()) return fail("reading /status: a queued request is not an object");
  queuedWork work;
  ObjectReader r(entry);
  r.field("issue", work.evt.issue)
      .field("repo", work.evt.repo)
      .field("user", work.evt.user)
      .field("intent", work.intent);
  if (auto ok = r.finish(); !ok) return failWrapped("reading /status", ok.error());
  QUARN_TRY(queuedAt, optionalTime(entry, "queued_at"));
  work.queuedAt = queuedAt.value_or(now);
  return work;
}

} // namespace

// The order decides: a slot with work is busy even when the last contact with it failed. readSlot
// and gaugesOf compare these exact words, so a changed word has to change there too.
std::string_view slotStateName(const SlotStatus &slot) {
  if (slot.assignment) return "busy";
  if (slot.lastContactFailed) return "down";
  return "free";
}

std::string dispatchedTo(std::string_view slotName) {
  return fmt::format("dispatched to {}", slotName);
}

std::string followUpTo(std::string_view slotName) {
  return fmt::format("follow-up to {}", slotName);
}

std::string freed(std::string_view slotName) { return fmt::format("freed {}", slotName); }

void EventLog::add(EventRecord event) {
  const std::lock_guard lock(mu_);
  events_.push(std::move(event));
}

// The caller gets its own list, made under the lock, and can walk it while other threads go on
// adding.
std::vector<EventRecord> EventLog::newestFirst() const {
  const std::lock_guard lock(mu_);
  return events_.newestFirst();
}

std::string writeStatusReply(const StatusSnapshot &status) {
  std::string out = statusHead(status);
  std::int64_t position = 0;
  for (const queuedWork &work : status.queue) {
    // position still counts the entries already written here and goes up only in the next line:
    // the first entry gets no comma and position 1, the second a comma and position 2.
    if (position > 0) out += ',';
    out += writeJson(queuedJson(work, ++position));
  }
  out += statusTail(status);
  out.pop_back(); // the newline
  return out;
}

std::function<std::string()> statusReplyPieces(StatusSnapshot status, std::size_t pieceBytes) {
  struct Reply {
    StatusSnapshot status;
    std::size_t next = 0;
    bool opened = false;
    bool closed = false;
  };
  // Copies of the returned function share this one Reply, so they continue the same text instead
  // of starting over. Nothing locks it, so calls must not overlap.
  auto reply = std::make_shared<Reply>(Reply{.status = std::move(status)});
  return [reply, pieceBytes] {
    std::string piece;
    if (reply->closed) return piece;
    if (!std::exchange(reply->opened, true)) piece = statusHead(reply->status);
    const auto &queue = reply->status.queue;
    // The size is checked before an entry is added, so a piece can run over: with a limit of 100
    // and 90 bytes held, a 300-byte entry still goes in and makes 391 with its comma. pieceBytes
    // must be above 0, or no entry would be added and the empty piece would be taken for the end.
    while (reply->next < queue.size() && piece.size() < pieceBytes) {
      if (reply->next > 0) piece += ',';
      const std::size_t at = reply->next++;
      piece += writeJson(queuedJson(queue[at], static_cast<std::int64_t>(at) + 1));
    }
    // The tail goes out in the same call as the last entry; an empty queue gives the whole reply
    // in the first call. closed is set because the emptied status can no longer tell later calls
    // that the reply is done.
    if (reply->next == queue.size()) {
      piece += statusTail(reply->status);
      reply->closed = true;
      reply->status = {}; // its memory goes now, not when the connection does
    }
    return piece;
  };
}

std::string cutIntent(std::string_view intent) {
  if (intent.size() <= kStatusIntentBytes) return std::string(intent);
  std::size_t end = 0;
  while (end < intent.size()) {
    // Goes on by whole characters so that none is split. After 1023 ASCII bytes a two-byte
    // character would end at 1025, so the cut stays at 1023. The "…" comes on top of the limit,
    // and the loop needs a size above 0 from decodeRune to get ahead.
    const std::size_t next = end + decodeRune(intent, end).size;
    if (next > kStatusIntentBytes) break;
    end = next;
  }
  return std::string(intent.substr(0, end)) + "…";
}

MetricsGauges gaugesOf(const std::vector<SlotStatus> &slots, const std::vector<queuedWork> &queue,
                       WallClock::time_point now) {
  MetricsGauges g;
  for (const SlotStatus &slot : slots) {
    const std::string_view state = slotStateName(slot);
    if (state == "busy") {
      ++g.slotsBusy;
    } else if (state == "down") {
      ++g.slotsDown;
    } else {
      ++g.slotsFree;
    }
  }
  for (const SlotStatus &slot : slots) {
    // Each slot gets an entry; one without work reports 0, and a busy one its start in seconds
    // since the epoch.
    double since = 0;
    if (slot.assignment) {
      since = std::chrono::duration<double>(slot.assignment->assignedAt.time_since_epoch()).count();
    }
    g.slotBusySince.emplace_back(slot.name, since);
  }
  g.queueLength = queue.size();
  if (!queue.empty()) {
    // Looks for the smallest time instead of taking the front, so the gauge does not depend on the
    // queue's order.
    const auto oldest =
        std::min_element(queue.begin(), queue.end(), [](const auto &a, const auto &b) {
          return a.queuedAt < b.queuedAt;
        })->queuedAt;
    // A request stamped later than now, as after the clock was set back, counts as 0 seconds old.
    g.oldestQueuedSeconds = std::max(0.0, std::chrono::duration<double>(now - oldest).count());
  }
  return g;
}

Result<StatusSnapshot> readStatusReply(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return failWrapped("reading /status", parsed.error());
  const Json &root = *parsed;
  if (!root.is_object()) return fail("reading /status: not a JSON object");
  StatusSnapshot status;
  std::string started;
  std::int64_t uptime = 0;
  ObjectReader top(root);
  top.field("version", status.version).field("started_at", started).field("uptime_seconds", uptime);
  if (auto ok = top.finish(); !ok) return failWrapped("reading /status", ok.error());
  const auto startedAt = parseRfc3339(started);
  if (!startedAt) return fail("reading /status: started_at is not an RFC 3339 time");
  status.startedAt = *startedAt;
  // Has to be set before the slots and the queue are read, since their missing times fall back to
  // it. A start at 19:00:00 and an uptime of 3600 give 20:00:00.
  status.now = *startedAt + std::chrono::seconds(uptime);

  const auto slots = root.find("slots");
  // Slots that are missing or not an array leave the list empty, but one bad entry fails the whole
  // reply; the queue is treated the same way.
  if (slots != root.end() && slots->is_array()) {
    for (const Json &entry : *slots) {
      QUARN_TRY(slot, readSlot(entry, status.now));
      status.slots.push_back(std::move(slot));
    }
  }
  const auto queue = root.find("queue");
  if (queue != root.end() && queue->is_array()) {
    for (const Json &entry : *queue) {
      QUARN_TRY(work, readQueued(entry, status.now));
      status.queue.push_back(std::move(work));
    }
  }
  return status;
}

} // namespace quarn::dispatcher
