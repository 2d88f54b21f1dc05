/*
 * Decides what counts as a listener registration and which events it takes, and keeps the list of
 * those that stand. A body becomes a Registration in readRegistration; its key text is then its
 * identity in keys_, while list_ keeps the order of arrival. Both change together under mu_, so an
 * entry in one has its partner in the other. URLs are stored whole and masked only when shown.
 */
#include "relayd/registrations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/hmac.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace quarn::relayd {
namespace {

constexpr std::string_view kBadUrl = "url must be an http or https URL with a host";

// The host of an authority ("user@host:port", "[::1]:80"); empty when none.
std::string_view hostOf(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // An IPv6 host has colons of its own, so it is cut at the bracket: "[::1]:80" gives "::1", and a
  // missing "]" gives no host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

} // namespace

bool isListenerUrl(std::string_view url) {
  const bool hasBadByte = std::any_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (hasBadByte) return false;
  std::string_view rest;
  if (startsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  return !hostOf(rest.substr(0, rest.find_first_of("/?#"))).empty();
}

Result<Registration> readRegistration(std::string_view body) {
  auto value = parseJson(body);
  if (!value) return failWrapped("invalid registration", std::move(value.error()));
  if (!value->is_object()) {
    return fail("invalid registration: expected a JSON object, got {}", jsonTypeName(*value));
  }
  Registration r;
  ObjectReader reader(*value);
  reader.field("repo", r.repo)
      .field("issue", r.issue)
      .field("branch", r.branch)
      .field("url", r.url);
  if (auto ok = reader.finish(); !ok) return failWrapped("invalid registration", ok.error());
  if (!isListenerUrl(r.url)) return fail(std::string(kBadUrl));
  return r;
}

bool registrationMatches(const Registration &r, const slot::wakeupEvent &event) {
  if (r.repo != event.repo) return false;
  if (r.issue == 0 && r.branch.empty()) return true;
  // Issue 0 and an empty branch mean "not set" and match nothing: a registration for a branch
  // alone does not take an event just because both have issue 0.
  if (r.issue != 0 && event.issue == r.issue) return true;
  return !r.branch.empty() && event.branch == r.branch;
}

std::string registrationKey(const Registration &r) { return relay::writeAgentRegistration(r); }

Registrations::Registrations(std::size_t maxRegistrations) : max_(maxRegistrations) {}

Outcome Registrations::add(const Registration &r) {
  std::string key = registrationKey(r);
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the limit, so a listener that registers again gets 200 even when the list is
  // full.
  if (keys_.contains(key)) return {200, "already registered"};
  if (list_.size() >= max_) return {503, "too many registrations"};
  keys_.insert(std::move(key));
  list_.push_back(r);
  return {201, "registered"};
}

Outcome Registrations::remove(const Registration &r) {
  const std::string key = registrationKey(r);
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_.erase(key) == 0) return {404, "no such registration"};
  const auto same = [&](const Registration &other) {
    return other.repo == r.repo && other.issue == r.issue && other.branch == r.branch &&
           other.url == r.url;
  };
  // The key was in keys_, so the entry is in list_ too; were find_if to return end(), this erase
  // would be undefined.
  list_.erase(std::find_if(list_.begin(), list_.end(), same));
  return {200, "deregistered"};
}

std::vector<Registration> Registrations::matching(const slot::wakeupEvent &event) const {
  std::vector<Registration> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const Registration &r : list_) {
    if (registrationMatches(r, event)) out.push_back(r);
  }
  return out;
}

std::vector<Registration> Registrations::all() const {
  std::lock_guard<std::mutex> lock(mu_);
  return list_;
}

std::size_t Registrations::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return list_.size();
}

std::string shownListenerUrl(std::string_view url) {
  std::string out = maskKey(url);
  const std::string name = std::string(kRelayTokenParameter) + "=";
  for (std::size_t at = out.find('?'); at != std::string::npos; at = out.find('&', at)) {
    // At most out.size(), where compare is still allowed. After a replacement `at` still stands at
    // the parameter's name, so the next find goes on to the following one.
    ++at;
    if (out.compare(at, name.size(), name) != 0) continue;
    const std::size_t start = at + name.size();
    std::size_t end = out.find_first_of("&#", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "…");
  }
  return out;
}

std::string Registrations::listJson() const {
  std::string out = "[";
  // Works on copies: masking leaves the stored URL whole, and mu_ is not held while the text is
  // built.
  for (Registration r : all()) {
    if (out.size() > 1) out += ',';
    r.url = shownListenerUrl(r.url);
    out += registrationKey(r);
  }
  out += ']';
  return out;
}

} // namespace quarn::relayd
