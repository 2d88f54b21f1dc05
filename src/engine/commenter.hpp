// How the dispatcher answers on an issue: one operation, PostComment, behind
// an interface so the dispatching logic never depends on how comments reach
// Forgejo. HTTPCommenter posts through the Forgejo REST API.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace quarn::dispatcher {

class ForgejoCommenter {
public:
  virtual ~ForgejoCommenter() = default;
  // Posts body (Markdown) on issue or pull request `issue` of repo
  // ("owner/name"). Keeps no state between calls; safe from many threads.
  [[nodiscard]] virtual Result<void> PostComment(const std::string &repo, std::int64_t issue,
                                                 const std::string &body) = 0;
};

class HTTPCommenter final : public ForgejoCommenter {
public:
  // baseURL: scheme and host, no trailing slash. Each request is bounded by
  // timeout (connection, reply and body).
  HTTPCommenter(std::string baseURL, std::string token, net::HttpClient &client,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // POST <BaseURL>/api/v1/repos/<owner>/<name>/issues/<issue>/comments with
  // {"body":...}; a status below 300 is success, any other fails with
  // "Forgejo returned HTTP <status>: <trimmed body>". The repository names
  // the endpoint that receives the token, so it must be a plain owner/name:
  // each part is escaped as one path segment, and "." or ".." is refused.
  [[nodiscard]] Result<void> PostComment(const std::string &repo, std::int64_t issue,
                                         const std::string &body) override;

private:
  std::string BaseURL;
  std::string Token;
  net::HttpClient &Client;
  std::chrono::milliseconds timeout_;
};

// "<escaped owner>/<escaped name>" for a URL path, or an error when repo is
// not two non-empty parts other than "." and "..".
[[nodiscard]] Result<std::string> repoPath(std::string_view repo);

// The comments the dispatcher posts.
[[nodiscard]] std::string pickedUpComment(std::string_view slot, std::string_view intent);
[[nodiscard]] std::string followUpComment(std::string_view slot, std::string_view intent);
[[nodiscard]] std::string queueUpdatedComment(std::string_view intent);
inline constexpr std::string_view kQueuedComment =
    "All slots are currently busy — your request has been queued and will be picked up when one "
    "becomes available.";
inline constexpr std::string_view kStopComment = "Stopping work on this issue.";
inline constexpr std::string_view kQueueFullComment = "The queue is full — please ask again later.";

} // namespace quarn::dispatcher
