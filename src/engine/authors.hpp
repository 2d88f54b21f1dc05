// Who may command the agents. By default every /claude comment is acted on,
// whoever wrote it. With --allow-user or --min-permission, a request or stop
// is acted on only from a listed user or one holding at least that
// permission on the event's repository (asked of Forgejo, each answer kept
// for a minute); anyone else gets one comment per issue saying who may.
// Comments by --ignore-user accounts are never read for /claude at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "engine/commenter.hpp"
#include "forgejo/api.hpp"
#include "slot/messages.hpp"

namespace quarn::dispatcher {

// A user's permission on a repository as Forgejo names it, weakest first.
enum class Permission { none, read, write, admin, owner };

// "none", "read", "write", "admin" or "owner"; anything else fails with
// `unknown permission "<word>"`.
[[nodiscard]] Result<Permission> parsePermission(std::string_view word);
[[nodiscard]] std::string_view permissionWord(Permission permission);
// The words --min-permission takes, weakest first: read, write, admin, owner.
[[nodiscard]] std::vector<std::string> minPermissionWords();

struct AuthorPolicy {
  std::vector<std::string> allowUsers;     // --allow-user
  std::optional<Permission> minPermission; // --min-permission
  std::vector<std::string> ignoreUsers;    // --ignore-user

  // Whether /claude commands are checked at all: only with a list of allowed
  // users or a minimum permission.
  [[nodiscard]] bool filters() const { return !allowUsers.empty() || minPermission.has_value(); }
};

// The policy from the flag values. Each user value may hold several names
// separated by commas (how QUARN_ALLOW_USERS and QUARN_IGNORE_USERS give
// them); blanks around a name and empty names are dropped. minPermission is
// empty (no threshold) or read, write, admin or owner; any other word fails
// with `invalid --min-permission "<word>": expected read, write, admin or
// owner`.
[[nodiscard]] Result<AuthorPolicy>
authorPolicyFromFlags(const std::vector<std::string> &allowUsers, std::string_view minPermission,
                      const std::vector<std::string> &ignoreUsers);

// The start-up log's line on the policy: the allowed users, minimum
// permission and ignored users; for the default policy, "dispatcher: /claude
// authors: anyone who can comment".
[[nodiscard]] std::string describeAuthorPolicy(const AuthorPolicy &policy);

struct AuthorCheck {
  bool allowed = false;
  std::string reason; // why not, for the log; empty when allowed
};

// How long one answer of Forgejo about a user's permission is used.
inline constexpr std::chrono::seconds kPermissionAnswerLifetime{60};
// Bounds on what the gate remembers, so a flood of comments from many names
// cannot grow it: the answers (the stale ones go first, then the oldest) and
// the (repository, issue, user) triples already told off (the oldest goes).
inline constexpr std::size_t kMaxPermissionAnswers = 4096;
inline constexpr std::size_t kMaxRefusalsRemembered = 4096;

// Applies an AuthorPolicy to relay events. Safe from many threads; its own
// lock is held only to read or change what it remembers, never across the
// request to Forgejo.
class AuthorGate {
public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // forgejo: the API the permission question goes to, with the token; its
  // status rule and time-out apply.
  AuthorGate(
      AuthorPolicy policy, forgejo::Api forgejo,
      SteadyNow now = [] { return std::chrono::steady_clock::now(); });

  [[nodiscard]] const AuthorPolicy &policy() const { return policy_; }

  // Whether comments by this user are never read for /claude (an
  // --ignore-user, letter case aside).
  [[nodiscard]] bool ignores(std::string_view user) const;

  // Whether a /claude command by user on repo ("owner/name") is acted on:
  // always without a filtering policy; otherwise when user is listed (letter
  // case aside), or Forgejo answers
  // GET repos/<owner>/<name>/collaborators/<user>/permission with a
  // permission at least the minimum. A missing user, a refused or failed
  // request, an unreadable reply or an unknown word is not allowed. Answers,
  // failures included, are kept per repository and user for
  // kPermissionAnswerLifetime; callers asking the same meanwhile wait for
  // the one request in flight.
  [[nodiscard]] AuthorCheck check(const std::string &repo, const std::string &user);

  // check() for the event's repo and user. When not allowed: logs
  // `dispatcher: ignoring /claude from "<user>" on issue=<n> repo=<repo>:
  // <reason>` and, the first time for this repository, issue and user,
  // posts refusalComment() on the issue (a failure is logged as
  // `dispatcher: post refusal comment failed: <error>`). No comment names a
  // user that is not shaped like a Forgejo login. Call it without any
  // dispatcher lock held.
  [[nodiscard]] bool admit(const slot::wakeupEvent &evt, ForgejoCommenter &commenter,
                           const Logger &log);

  // "@<user>, only people with <permission> access to this repository can
  // hand work to the agents." with the minimum permission; with only a list
  // of users, "@<user>, only the allowed users can hand work to the agents."
  [[nodiscard]] std::string refusalComment(std::string_view user) const;

private:
  using AnswerKey = std::pair<std::string, std::string>; // repo, user in lower case
  struct Answer {
    std::shared_future<Result<Permission>> permission;
    std::chrono::steady_clock::time_point askedAt;
  };
  using RefusalKey = std::tuple<std::string, std::int64_t, std::string>;

  [[nodiscard]] Result<Permission> permissionOf(const std::string &repo, const std::string &user);
  [[nodiscard]] Result<Permission> askForgejo(const std::string &repo,
                                              const std::string &user) const;
  void rememberAnswerLocked(const AnswerKey &key, Answer answer,
                            std::chrono::steady_clock::time_point now);
  // True the first time for this triple; remembers it.
  [[nodiscard]] bool firstRefusal(const std::string &repo, std::int64_t issue,
                                  std::string_view user);

  AuthorPolicy policy_;
  forgejo::Api forgejo_;
  SteadyNow now_;

  std::mutex mu_;
  std::map<AnswerKey, Answer> answers_;
  std::set<RefusalKey> refused_;
  std::deque<std::set<RefusalKey>::iterator> refusedOrder_; // oldest first
};

} // namespace quarn::dispatcher
