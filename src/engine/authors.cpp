/*
 * Decides whether a /claude command is obeyed, from a policy built out of flag values and, where
 * that does not settle it, from Forgejo's answer on the user's permission. admit calls check,
 * which reaches permissionOf only when a minimum permission is set and the user is not listed; a
 * refusal is logged and may be answered with a comment. The remembered answers and refusals share
 * one mutex, which is released before a request or comment goes out, and both are bounded in size.
 */
#include "engine/authors.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace quarn::dispatcher {
namespace {

// A word's position is the numeric value of its Permission, and the conversions both ways rely on
// it, so the order must match the enum.
constexpr std::array<std::string_view, 5> kPermissionWords{"none", "read", "write", "admin",
                                                           "owner"};

// The names of one flag value: split at commas, trimmed, empty ones dropped.
void appendNames(std::string_view value, std::vector<std::string> &names) {
  // The last piece has no comma after it, so the loop ends only once that piece is taken: "ann,
  // ,bob" gives ann and bob.
  while (true) {
    const auto comma = value.find(',');
    const std::string_view name = trimSpace(value.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> namesOf(const std::vector<std::string> &values) {
  std::vector<std::string> names;
  for (const std::string &value : values)
    appendNames(value, names);
  return names;
}

// Forgejo logins are unique regardless of letter case.
bool listed(const std::vector<std::string> &names, std::string_view user) {
  return std::ranges::any_of(names, [&](const std::string &name) { return equalFold(name, user); });
}

// Letters, digits, "-", "_" and ".": what a Forgejo login is made of. Only
// such a name is written into a comment, after "@".
bool loginShaped(std::string_view user) {
  if (user.empty() || user.size() > 255) return false;
  return std::ranges::all_of(user, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string joined(const std::vector<std::string> &names) {
  if (names.empty()) return "(none)";
  std::string out;
  for (const std::string &name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

} // namespace

Result<Permission> parsePermission(std::string_view word) {
  for (std::size_t i = 0; i < kPermissionWords.size(); ++i) {
    if (word == kPermissionWords[i]) return static_cast<Permission>(i);
  }
  return fail("unknown permission {}", quote(word));
}

std::string_view permissionWord(Permission permission) {
  // at() throws for a value outside the enum instead of reading past the array.
  return kPermissionWords.at(static_cast<std::size_t>(permission));
}

std::vector<std::string> minPermissionWords() {
  return {std::next(kPermissionWords.begin()), kPermissionWords.end()};
}

Result<AuthorPolicy> authorPolicyFromFlags(const std::vector<std::string> &allowUsers,
                                           std::string_view minPermission,
                                           const std::vector<std::string> &ignoreUsers) {
  AuthorPolicy policy{.allowUsers = namesOf(allowUsers),
                      .minPermission = std::nullopt,
                      .ignoreUsers = namesOf(ignoreUsers)};
  if (!minPermission.empty()) {
    auto permission = parsePermission(minPermission);
    // The word none parses but is refused here, as every permission would reach such a threshold.
    if (!permission || *permission == Permission::none) {
      return fail("invalid --min-permission {}: expected read, write, admin or owner",
                  quote(minPermission));
    }
    policy.minPermission = *permission;
  }
  return policy;
}

std::string describeAuthorPolicy(const AuthorPolicy &policy) {
  if (!policy.filters() && policy.ignoreUsers.empty())
    return "dispatcher: /claude authors: anyone who can comment";
  return fmt::format("dispatcher: /claude authors: allowed users={} min permission={} ignored "
                     "users={}",
                     joined(policy.allowUsers),
                     policy.minPermission ? permissionWord(*policy.minPermission) : "(none)",
                     joined(policy.ignoreUsers));
}

AuthorGate::AuthorGate(AuthorPolicy policy, forgejo::Api forgejo, SteadyNow now)
    : policy_(std::move(policy)), forgejo_(std::move(forgejo)), now_(std::move(now)) {}

bool AuthorGate::ignores(std::string_view user) const {
  // An event without a user name is not ignored here; check refuses it when the policy filters.
  return !user.empty() && listed(policy_.ignoreUsers, user);
}

// The tests that need no request come first, so a listed user is let in without asking Forgejo,
// even when a minimum permission is set too. An error while asking counts as a refusal, with the
// error as its reason.
AuthorCheck AuthorGate::check(const std::string &repo, const std::string &user) {
  if (!policy_.filters()) return {.allowed = true, .reason = {}};
  if (user.empty()) return {.allowed = false, .reason = "the event names no user"};
  if (listed(policy_.allowUsers, user)) return {.allowed = true, .reason = {}};
  if (!policy_.minPermission) return {.allowed = false, .reason = "not an allowed user"};
  auto permission = permissionOf(repo, user);
  if (!permission) {
    return {.allowed = false, .reason = wrap("permission check", permission.error()).message()};
  }
  // Compares enum values, weakest first: read (1) is below write (2), which gives "has read
  // permission, needs write".
  if (*permission < *policy_.minPermission) {
    return {.allowed = false,
            .reason = fmt::format("has {} permission, needs {}", permissionWord(*permission),
                                  permissionWord(*policy_.minPermission))};
  }
  return {.allowed = true, .reason = {}};
}

bool AuthorGate::admit(const slot::wakeupEvent &evt, ForgejoCommenter &commenter,
                       const Logger &log) {
  const AuthorCheck verdict = check(evt.repo, evt.user);
  if (verdict.allowed) return true;
  log.printf("dispatcher: ignoring /claude from {} on issue={} repo={}: {}", quote(evt.user),
             evt.issue, evt.repo, verdict.reason);
  // The shape is tested first, so a name that will not be written takes no place among the
  // remembered refusals. firstRefusal records the triple before the post, so a failed post is not
  // tried again while the triple is remembered.
  if (loginShaped(evt.user) && firstRefusal(evt.repo, evt.issue, evt.user)) {
    if (auto ok = commenter.PostComment(evt.repo, evt.issue, refusalComment(evt.user)); !ok) {
      log.printf("dispatcher: post refusal comment failed: {}", ok.error().message());
    }
  }
  return false;
}

std::string AuthorGate::refusalComment(std::string_view user) const {
  // With both a user list and a minimum permission set, the comment names only the permission.
  if (!policy_.minPermission) {
    return fmt::format("@{}, only the allowed users can hand work to the agents.", user);
  }
  return fmt::format(
      "@{}, only people with {} access to this repository can hand work to the agents.", user,
      permissionWord(*policy_.minPermission));
}

// The first caller for a key stores a future under the lock and then asks Forgejo; callers that
// find this future wait on it, so one request serves them all.
Result<Permission> AuthorGate::permissionOf(const std::string &repo, const std::string &user) {
  const AnswerKey key{repo, lowerAscii(user)};
  std::promise<Result<Permission>> asked;
  std::shared_future<Result<Permission>> permission;
  bool asking = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = now_();
    // A stale entry takes the other branch and is replaced by a new question.
    if (auto it = answers_.find(key);
        it != answers_.end() && now - it->second.askedAt < kPermissionAnswerLifetime) {
      permission = it->second.permission;
    } else {
      permission = asked.get_future().share();
      // Stored before the request starts, so others can find it at once, and the 60 seconds run
      // from the asking, not from the reply.
      rememberAnswerLocked(key, {.permission = permission, .askedAt = now}, now);
      asking = true;
    }
  }
  // Runs after the lock is released, so a slow reply does not hold up questions about other users.
  // Setting the value wakes the callers waiting on the shared future.
  if (asking) asked.set_value(askForgejo(repo, user));
  return permission.get();
}

Result<Permission> AuthorGate::askForgejo(const std::string &repo, const std::string &user) const {
  QUARN_TRY(path, repoPath(repo));
  // As a path segment, "." or ".." means the current or parent level, so the request could end up
  // at a different path.
  if (user == "." || user == "..") return fail("invalid user name {}", quote(user));
  QUARN_TRY(reply, forgejo_.getJson(fmt::format("repos/{}/collaborators/{}/permission", path,
                                                escapePathSegment(user))));
  const auto word = reply.is_object() ? reply.find("permission") : reply.end();
  // The end test must come before word is dereferenced, and the string test before get_ref, which
  // throws on another type.
  if (word == reply.end() || !word->is_string()) {
    return fail("no permission in Forgejo's reply");
  }
  return parsePermission(word->get_ref<const std::string &>());
}

// The caller holds mu_. A key already present is overwritten and needs no room, so nothing is
// dropped for it.
void AuthorGate::rememberAnswerLocked(const AnswerKey &key, Answer answer,
                                      std::chrono::steady_clock::time_point now) {
  if (answers_.size() >= kMaxPermissionAnswers && !answers_.contains(key)) {
    std::erase_if(answers_, [&](const auto &entry) {
      return now - entry.second.askedAt >= kPermissionAnswerLifetime;
    });
  }
  // When all 4096 answers are still fresh, the one asked longest ago goes. Callers already waiting
  // on it hold their own copy of the shared future and still get the answer.
  if (answers_.size() >= kMaxPermissionAnswers && !answers_.contains(key)) {
    answers_.erase(std::ranges::min_element(
        answers_, {}, [](const auto &entry) { return entry.second.askedAt; }));
  }
  answers_.insert_or_assign(key, std::move(answer));
}

bool AuthorGate::firstRefusal(const std::string &repo, std::int64_t issue, std::string_view user) {
  std::lock_guard<std::mutex> lock(mu_);
  // Lower case makes "Ann" and "ann" one user, as in the answer keys.
  auto [at, inserted] = refused_.emplace(repo, issue, lowerAscii(user));
  if (!inserted) return false;
  // Set iterators stay valid while other elements come and go, so the queue can hold them instead
  // of copies of the triples.
  refusedOrder_.push_back(at);
  if (refusedOrder_.size() > kMaxRefusalsRemembered) {
    // The 4097th triple pushes out the first, whose user can then be told again on that issue. The
    // set entry is erased while the queue still holds its iterator.
    refused_.erase(refusedOrder_.front());
    refusedOrder_.pop_front();
  }
  return true;
}

} // namespace quarn::dispatcher
