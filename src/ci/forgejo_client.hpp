// The ci commands' client of the Forgejo REST API (v1), over forgejo::Api
// with its lenient status rule. Calls are made one after another, without
// time-out and without retries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ci/records.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "forgejo/api.hpp"
#include "net/http_client.hpp"

namespace quarn::ci {

// The --host flag taken apart: a host name, maybe with ":port", given alone
// (https) or after "https://" or "http://", with at most a "/" after it.
struct HostFlag {
  std::string scheme;
  std::string host;
};
// Fails with `invalid --host "<value>": <why>` for any other scheme, a path,
// or no host name.
[[nodiscard]] Result<HostFlag> parseHostFlag(std::string_view value);

// A reply is read up to this size; a longer one fails the call.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024 * 1024;

struct forgejoClient {
  std::string host;  // host name without scheme, maybe with ":port"
  std::string repo;  // "owner/name", put into paths as it is
  std::string token; // API token
  net::HttpClient *client = nullptr;
  std::string scheme = "https";                       // of every request
  std::optional<std::chrono::milliseconds> timeout{}; // per request; none when empty

  // GET <scheme>://<host>/api/v1/<path> (one leading "/" of path is dropped; a
  // query string passes unchanged) and decode the reply into out. A status
  // of 400 or more fails with "HTTP <status>: <whole body>".
  template <typename T> [[nodiscard]] Result<void> get(std::string_view path, T &out) const {
    return getDecoded(path, [&out](const Json &value) { return decodeJson(value, out); });
  }
  [[nodiscard]] Result<void>
  getDecoded(std::string_view path, const std::function<Result<void>(const Json &)> &decode) const;
  // The same request; the first JSON value of the reply, undecoded.
  [[nodiscard]] Result<Json> getJson(std::string_view path) const;
  // The API of <scheme>://<host>/api/v1 with this token, client and time-out.
  [[nodiscard]] forgejo::Api api() const;

  // Runs of refs/heads/<branch>, as the server orders them (20 at most).
  [[nodiscard]] Result<std::vector<workflowRun>> runsForBranch(std::string_view branch) const;
  // The head branch of pull request `number`.
  [[nodiscard]] Result<std::string> prBranch(std::int64_t number) const;
  // The runs of `branch`, then those of the 50 most recent runs whose ref
  // reads "#<number>", each run once.
  [[nodiscard]] Result<std::vector<workflowRun>> runsForPR(std::int64_t number,
                                                           std::string_view branch) const;
  // The run with that user-visible number, or "run <number> not found".
  [[nodiscard]] Result<workflowRun> runByIndex(std::int64_t number) const;
  // The tasks of run `number`, from at most 10 pages of 50 tasks.
  [[nodiscard]] Result<std::vector<ciTask>> tasksForRun(std::int64_t number) const;

  // The entries of .forgejo/workflows on the default branch.
  [[nodiscard]] Result<std::vector<workflowFile>> listWorkflows() const;
  // POSTs {"ref":<ref>} to the file's dispatches endpoint.
  [[nodiscard]] Result<void> dispatchWorkflow(std::string_view workflowFile,
                                              std::string_view ref) const;
};

} // namespace quarn::ci
