/*
 * Posts comments on Forgejo issues and words the replies the dispatcher gives there. PostComment
 * passes the repository name through repoPath first, so a malformed name fails before any request
 * is made, and a failed request comes back to the caller as an error. The wording functions only
 * format their arguments and hold no state.
 */
#include "engine/commenter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "forgejo/api.hpp"

namespace quarn::dispatcher {
namespace {

// A dot is an unreserved URL character, so percent-escaping alone would not keep "." or ".." from
// being resolved as path steps.
bool plainSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

} // namespace

Result<std::string> repoPath(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return fail("invalid repository {}", quote(repo));
  const std::string_view owner = repo.substr(0, slash);
  const std::string_view name = repo.substr(slash + 1);
  // The split is at the first slash, so "a/b/c" gives the name "b/c" and is refused here, while
  // "a/" fails on its empty name.
  if (!plainSegment(owner) || !plainSegment(name) || name.find('/') != std::string_view::npos) {
    return fail("invalid repository {}", quote(repo));
  }
  return escapePathSegment(owner) + "/" + escapePathSegment(name);
}

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token, net::HttpClient &client,
                             std::chrono::milliseconds timeout)
    : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(client), timeout_(timeout) {}

Result<void> HTTPCommenter::PostComment(const std::string &repo, std::int64_t issue,
                                        const std::string &body) {
  QUARN_TRY(path, repoPath(repo));
  const forgejo::Api api{.base = forgejo::apiBaseFromUrl(BaseURL),
                         .token = Token,
                         .http = &Client,
                         .rule = forgejo::kStrictStatusRule,
                         .timeout = timeout_,
                         .maxReplyBytes = net::kMaxReplyBytes};
  // path comes out of repoPath already escaped, so it is inserted as it is.
  auto reply = api.postJson(fmt::format("repos/{}/issues/{}/comments", path, issue),
                            writeJson(Json{{"body", body}}));
  if (!reply) return fail(reply.error());
  return {};
}

std::string pickedUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("Picked up by **{}** — I'll get started on: {}", slot, intent);
}

std::string followUpComment(std::string_view slot, std::string_view intent) {
  return fmt::format("**{}** received your follow-up: {}", slot, intent);
}

std::string queueUpdatedComment(std::string_view intent) {
  return fmt::format("Your request is already queued — updated the intent to: {}", intent);
}

} // namespace quarn::dispatcher
