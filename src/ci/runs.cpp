// Run queries. The runs endpoint applies `limit` only together with `page`:
// without it the server lists every matching run, so each query names page 1.
#include <unordered_set>

#include <fmt/format.h>

#include "ci/forgejo_client.hpp"
#include "core/text.hpp"

namespace quarn::ci {

// The server is asked for the full ref, so "main" is sent as refs/heads/main. Escaping is applied
// to the whole value, since a branch name may hold characters that mean something in a query. At
// most 20 runs come back.
Result<std::vector<workflowRun>> forgejoClient::runsForBranch(std::string_view branch) const {
  const std::string ref = escapeQueryComponent(fmt::format("refs/heads/{}", branch));
  runListResponse reply;
  if (auto ok = get(fmt::format("repos/{}/actions/runs?ref={}&limit=20&page=1", repo, ref), reply);
      !ok)
    return fail(ok.error());
  // The member of a local is not moved on return by itself; without std::move the list would be
  // copied.
  return std::move(reply.workflowRuns);
}

Result<std::string> forgejoClient::prBranch(std::int64_t number) const {
  prResponse reply;
  if (auto ok = get(fmt::format("repos/{}/pulls/{}", repo, number), reply); !ok)
    return fail(ok.error());
  return std::move(reply.head.ref);
}

// Joins the runs of the branch with those whose prettyRef is the pull request, "#42" for number
// 42. The second group is filtered here from one page of 50 runs, so a run outside that page is
// not found. It is appended after the first, so the result is not sorted as a whole.
Result<std::vector<workflowRun>> forgejoClient::runsForPR(std::int64_t number,
                                                          std::string_view branch) const {
  QUARN_TRY(runs, runsForBranch(branch));
  runListResponse recent;
  if (auto ok = get(fmt::format("repos/{}/actions/runs?limit=50&page=1", repo), recent); !ok)
    return fail(ok.error());
  const std::string key = fmt::format("#{}", number);
  std::unordered_set<std::int64_t> seen;
  for (const workflowRun &run : runs)
    seen.insert(run.id);
  for (workflowRun &run : recent.workflowRuns) {
    // insert().second is false for an id already seen, so a run found by both queries is listed
    // once.
    if (run.prettyRef == key && seen.insert(run.id).second) runs.push_back(std::move(run));
  }
  return runs;
}

Result<workflowRun> forgejoClient::runByIndex(std::int64_t number) const {
  runListResponse reply;
  if (auto ok = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1&page=1", repo, number),
                    reply);
      !ok)
    return fail(ok.error());
  // An empty list is a successful reply, so it is turned into an error here; front() below relies
  // on that.
  if (reply.workflowRuns.empty()) return fail("run {} not found", number);
  return std::move(reply.workflowRuns.front());
}

} // namespace quarn::ci
