/*
 * Turns a relay's status into the /status body and back again. Writing goes from writeRelayStatus
 * through small builders for the nested parts into ordered JSON objects, whose members keep the
 * order they are assigned in. Reading goes from readRelayStatus through a size check and the
 * parser to readStatusObject, which fills a RelayStatus from the same member names. Both
 * directions spell those names out separately, so a member added or renamed in one has to change
 * in the other. Reading stops at the first error, and outer callers put their own place in front
 * of the message with failWrapped.
 */
#include "relayservice/status_json.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/time_text.hpp"
#include "relayd/registrations.hpp"

namespace quarn::relayservice {
namespace {

using relayd::DeliveryOutcome;
using TimePoint = relayd::WallClock::time_point;

// An absent time becomes null instead of a left-out member, and readTime takes that null as no
// time again.
OrderedJson timeJson(const std::optional<TimePoint> &time) {
  if (!time) return nullptr;
  return formatUtcTime(*time);
}

// These keys are the ones readCounters looks up. A key spelled differently on one side raises no
// error: the reader takes the member as missing and leaves that counter at its default.
OrderedJson countersJson(const relayd::RelayCounters &c) {
  OrderedJson j = OrderedJson::object();
  j["received"] = c.received;
  j["accepted"] = c.accepted;
  j["ignored"] = c.ignored;
  j["duplicates"] = c.duplicates;
  j["invalidSignatures"] = c.invalidSignatures;
  j["badRequests"] = c.badRequests;
  j["unavailable"] = c.unavailable;
  j["delivered"] = c.delivered;
  j["retried"] = c.retried;
  j["dropped"] = c.dropped;
  j["removed"] = c.removed;
  return j;
}

// The URL goes out through shownListenerUrl, so a status read back holds the shown form, not the
// URL the registration was made with.
OrderedJson registrationJson(const relayd::RegistrationStatus &r) {
  OrderedJson j = OrderedJson::object();
  j["repo"] = r.registration.repo;
  j["issue"] = r.registration.issue;
  j["branch"] = r.registration.branch;
  j["url"] = relayd::shownListenerUrl(r.registration.url);
  j["waiting"] = r.waiting;
  j["sending"] = r.sending;
  j["lastDelivered"] = timeJson(r.lastDelivered);
  j["lastFailure"] = timeJson(r.lastFailure);
  j["lastError"] = r.lastError;
  return j;
}

// The outcome goes out as its name, which readDelivery maps back with outcomeNamed, so the enum's
// numeric values stay out of the body.
OrderedJson deliveryJson(const relayd::DeliveryNote &d) {
  OrderedJson j = OrderedJson::object();
  j["at"] = formatUtcTime(d.at);
  j["id"] = d.id;
  j["event"] = d.event;
  j["outcome"] = relayd::deliveryOutcomeName(d.outcome);
  j["listeners"] = d.listeners;
  j["detail"] = d.detail;
  return j;
}

// The reading side: each step names the member it is at, outermost first.

Result<void> readCount(const Json &object, std::string_view key, auto &out) {
  // A missing or null member counts as success and leaves `out` untouched, so the default set by
  // the caller's type stands.
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  // The JSON library keeps a parsed non-negative integer as unsigned and a negative one as signed.
  // So 7 passes, -7 is reported as a negative number, and 7.0 or an integer too large for 64 bits,
  // both kept as floating point, are refused under their type name.
  if (!found->is_number_unsigned()) {
    return fail("member \"{}\": cannot read {} as a count", key,
                found->is_number_integer() ? "a negative number" : jsonTypeName(*found));
  }
  out = found->template get<std::uint64_t>();
  return {};
}

// Success does not mean that a time was there: a missing or null member also succeeds and leaves
// `out` as it was. A caller that needs the time has to look at `out` afterwards, as
// readStatusObject does for `started`.
Result<void> readTime(const Json &object, std::string_view key, std::optional<TimePoint> &out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) {
    return fail("member \"{}\": cannot read {} as a time", key, jsonTypeName(*found));
  }
  out = parseRfc3339(found->get_ref<const std::string &>());
  if (!out) return fail("member \"{}\": not an RFC 3339 time", key);
  return {};
}

// An array member of at most `most` objects, each read by readEntry.
Result<void> readEntries(const Json &object, std::string_view key, std::size_t most,
                         const std::function<Result<void>(const Json &)> &readEntry) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_array()) {
    return fail("member \"{}\": cannot read {} as an array", key, jsonTypeName(*found));
  }
  // Checked before the first entry is read, so a list that is too long fails without readEntry
  // having stored anything. Exactly `most` entries still pass.
  if (found->size() > most) return fail("member \"{}\": more than {} entries", key, most);
  std::size_t at = 0;
  for (const Json &entry : *found) {
    // Raised before the checks, so errors count entries from 1: the third element is entry 3.
    ++at;
    if (!entry.is_object()) {
      return fail("member \"{}\": entry {}: cannot read {} as an object", key, at,
                  jsonTypeName(entry));
    }
    if (auto ok = readEntry(entry); !ok) {
      return failWrapped(fmt::format("member \"{}\": entry {}", key, at), ok.error());
    }
  }
  return {};
}

// Pairs each key with a pointer to its field in the local `c`, so one loop reads them all. A new
// counter needs a row here as well as a line in countersJson. readCount already names the member
// in its error, so nothing is added to it.
Result<relayd::RelayCounters> readCounters(const Json &object) {
  relayd::RelayCounters c;
  for (auto [key, field] : std::initializer_list<std::pair<std::string_view, std::uint64_t *>>{
           {"received", &c.received},
           {"accepted", &c.accepted},
           {"ignored", &c.ignored},
           {"duplicates", &c.duplicates},
           {"invalidSignatures", &c.invalidSignatures},
           {"badRequests", &c.badRequests},
           {"unavailable", &c.unavailable},
           {"delivered", &c.delivered},
           {"retried", &c.retried},
           {"dropped", &c.dropped},
           {"removed", &c.removed},
       }) {
    if (auto ok = readCount(object, key, *field); !ok) return fail(ok.error());
  }
  return c;
}

Result<relayd::RegistrationStatus> readRegistration(const Json &entry) {
  relayd::RegistrationStatus r;
  ObjectReader reader(entry);
  reader.field("repo", r.registration.repo)
      .field("issue", r.registration.issue)
      .field("branch", r.registration.branch)
      .field("url", r.registration.url)
      .field("sending", r.sending)
      .field("lastError", r.lastError);
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  // Counts and times are read apart from the chain above, since readCount refuses negative numbers
  // and readTime accepts the null that timeJson writes.
  if (auto ok = readCount(entry, "waiting", r.waiting); !ok) return fail(ok.error());
  if (auto ok = readTime(entry, "lastDelivered", r.lastDelivered); !ok) return fail(ok.error());
  if (auto ok = readTime(entry, "lastFailure", r.lastFailure); !ok) return fail(ok.error());
  return r;
}

Result<relayd::DeliveryNote> readDelivery(const Json &entry) {
  relayd::DeliveryNote d;
  std::string outcome;
  ObjectReader reader(entry);
  reader.field("id", d.id)
      .field("event", d.event)
      .field("outcome", outcome)
      .field("detail", d.detail);
  if (auto ok = reader.finish(); !ok) return fail(ok.error());
  std::optional<TimePoint> at;
  if (auto ok = readTime(entry, "at", at); !ok) return fail(ok.error());
  // A delivery without a time is kept, not refused: its `at` becomes the clock's epoch.
  d.at = at.value_or(TimePoint{});
  if (auto ok = readCount(entry, "listeners", d.listeners); !ok) return fail(ok.error());
  // The text is mapped after finish() has reported on the plain members, so a wrongly typed
  // outcome is reported as a type error and not as an unknown name.
  const auto named = outcomeNamed(outcome);
  if (!named) return fail("member \"outcome\": unknown outcome {}", quote(outcome));
  d.outcome = *named;
  return d;
}

Result<relayd::RelayStatus> readStatusObject(const Json &root) {
  if (!root.is_object()) return fail("cannot read {} as an object", jsonTypeName(root));
  relayd::RelayStatus status;
  ObjectReader top(root);
  top.field("version", status.version);
  if (auto ok = top.finish(); !ok) return fail(ok.error());
  // readTime accepts a missing or null member, so the optional is what tells "not given" from a
  // real start time. Without the check below, a body lacking `started` would be read as valid.
  std::optional<TimePoint> started;
  if (auto ok = readTime(root, "started", started); !ok) return fail(ok.error());
  if (!started) return fail("member \"started\": missing");
  status.started = *started;
  if (auto ok = readCount(root, "waiting", status.waiting); !ok) return fail(ok.error());
  if (const auto counters = root.find("counters"); counters != root.end() && !counters->is_null()) {
    // This check is needed because find() on a JSON value that is not an object returns end().
    // With "counters":5, readCounters would take every counter as missing and succeed.
    if (!counters->is_object()) {
      return fail("member \"counters\": cannot read {} as an object", jsonTypeName(*counters));
    }
    auto read = readCounters(*counters);
    if (!read) return failWrapped("member \"counters\"", read.error());
    status.counters = *read;
  }
  // Entries are appended as they are read, so the order in the body is kept. The lambda holds a
  // reference to the local `status`, which is fine because readEntries calls it before returning.
  auto registrations = readEntries(root, "registrations", relayd::Registrations::kDefaultMax,
                                   [&status](const Json &entry) -> Result<void> {
                                     QUARN_TRY(r, readRegistration(entry));
                                     status.registrations.push_back(std::move(r));
                                     return {};
                                   });
  if (!registrations) return fail(registrations.error());
  auto deliveries = readEntries(root, "deliveries", relayd::kLastDeliveries,
                                [&status](const Json &entry) -> Result<void> {
                                  QUARN_TRY(d, readDelivery(entry));
                                  status.deliveries.push_back(std::move(d));
                                  return {};
                                });
  if (!deliveries) return fail(deliveries.error());
  return status;
}

} // namespace

// Compares the text with deliveryOutcomeName for each listed outcome, so the spelling lives in one
// place and the match is exact. An outcome added to the enum has to join this list too, or
// readRelayStatus refuses bodies that contain it.
std::optional<DeliveryOutcome> outcomeNamed(std::string_view text) {
  for (DeliveryOutcome outcome : {DeliveryOutcome::accepted, DeliveryOutcome::ignored,
                                  DeliveryOutcome::duplicate, DeliveryOutcome::invalidSignature,
                                  DeliveryOutcome::badRequest, DeliveryOutcome::unavailable}) {
    if (relayd::deliveryOutcomeName(outcome) == text) return outcome;
  }
  return std::nullopt;
}

std::string writeRelayStatus(const relayd::RelayStatus &status) {
  // Both lists start as array(), so a relay without entries writes [] here; a default JSON value
  // would be written as null.
  OrderedJson registrations = OrderedJson::array();
  for (const relayd::RegistrationStatus &r : status.registrations)
    registrations.push_back(registrationJson(r));
  OrderedJson deliveries = OrderedJson::array();
  for (const relayd::DeliveryNote &d : status.deliveries)
    deliveries.push_back(deliveryJson(d));
  OrderedJson j = OrderedJson::object();
  // The order of these assignments is the order of the members in the body.
  j["version"] = status.version;
  j["started"] = formatUtcTime(status.started);
  j["waiting"] = status.waiting;
  j["counters"] = countersJson(status.counters);
  j["registrations"] = std::move(registrations);
  j["deliveries"] = std::move(deliveries);
  return writeJson(j);
}

Result<relayd::RelayStatus> readRelayStatus(std::string_view body) {
  // The size is tested before parsing, so an oversized body costs no parse. A body of exactly
  // 67108864 bytes (64 * 1024 * 1024) is still read.
  if (body.size() > kMaxRelayStatusBytes) {
    return fail("reading /status: more than {} bytes", kMaxRelayStatusBytes);
  }
  auto parsed = parseJson(body);
  if (!parsed) return failWrapped("reading /status", parsed.error());
  auto status = readStatusObject(*parsed);
  if (!status) return failWrapped("reading /status", status.error());
  return status;
}

} // namespace quarn::relayservice
