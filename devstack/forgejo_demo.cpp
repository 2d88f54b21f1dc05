/*
 * Answers API requests for one demo repository from memory. A request enters at handle(), which
 * checks the path prefix, then the token, and passes repository paths to routeRepo(), which picks
 * one operation by method and path. Runs, comments and the set of merged pull requests change
 * while serving and are shared under mu_; the other tables are filled by the constructor and only
 * read afterwards, so they are read without the lock. Posting a comment or merging a pull request
 * also makes a webhook delivery while mu_ is held.
 */
#include "devstack/forgejo_demo.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::devstack {
namespace {

constexpr std::string_view kApi = "/api/v1/";
constexpr const char *kSwagger = "https://git.example.com/api/swagger";
// The server's page size when a request names none, and its cap.
constexpr std::int64_t kDefaultPageSize = 30;
constexpr std::int64_t kMaxPageSize = 50;
// The first comment's ID: the demo repository is not the server's first.
constexpr std::int64_t kFirstCommentId = 5071;

ForgejoReply errorReply(int status, const std::string &message) {
  return {status, nlohmann::ordered_json{{"message", message}, {"url", kSwagger}}.dump()};
}

ForgejoReply notFound() { return {404, notFoundBody()}; }

// The first match wins when a key is repeated. A missing key and an empty value both come back as
// "", so callers treat either one as "not given".
std::string queryValue(const ForgejoRequest &request, std::string_view key) {
  for (const auto &[name, value] : request.query) {
    if (name == key) return value;
  }
  return {};
}

// Like the server's form reading: anything that is not a number reads as 0.
std::int64_t queryNumber(const ForgejoRequest &request, std::string_view key) {
  const std::string text = queryValue(request, key);
  std::int64_t n = 0;
  // The check on end is needed because from_chars stops quietly at the first character it cannot
  // use: "12x" would give 12, but here it gives 0. Empty text and a number too big for 64 bits
  // also give 0. A negative number passes through, so callers must handle it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// The server applies limit only when a page (1 or more) is named; without
// one it returns every match.
template <typename T>
std::vector<T> pageOf(const std::vector<T> &all, const ForgejoRequest &request) {
  const std::int64_t page = queryNumber(request, "page");
  if (page < 1) return all;
  std::int64_t limit = queryNumber(request, "limit");
  // A limit that is missing, zero, negative or unreadable becomes 30; one above the cap, say 200,
  // becomes 50.
  if (limit <= 0) limit = kDefaultPageSize;
  limit = std::min(limit, kMaxPageSize);
  const auto size = static_cast<std::int64_t>(all.size());
  // Comparing by division first keeps the product below from overflowing on a huge page number.
  // With 6 items and limit 4, page 2 gives items 4 and 5, and page 3 stops here since 2 > 6 / 4.
  // With 8 items, page 3 gets past this test and is caught by first >= last.
  if ((page - 1) > size / limit) return {};
  const std::int64_t first = (page - 1) * limit;
  const std::int64_t last = std::min(size, first + limit);
  if (first >= last) return {};
  return {all.begin() + first, all.begin() + last};
}

// Runs of blanks count as one separator, and blanks at either end add no empty field.
std::vector<std::string> splitBlanks(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t')
      ++i;
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

// The string member key of a JSON object body (empty when absent or null);
// nullopt for a body that is no object or a member that is no string.
std::optional<std::string> stringMember(const std::string &body, std::string_view key) {
  const auto value = parseJson(body);
  if (!value || !value->is_object()) return std::nullopt;
  // Stays empty when the key is absent, which lets a caller tell that apart from nullopt.
  // dispatch() answers the two differently, while merging and commenting refuse both alike.
  std::string member;
  if (!ObjectReader(*value).field(key, member).finish()) return std::nullopt;
  return member;
}

// "<digits>" as a positive number, else 0.
std::int64_t positiveNumber(std::string_view digits) {
  std::int64_t n = 0;
  // The whole text must be digits: "42/files" gives 0, not 42. Zero can stand for failure because
  // threads are numbered from 1.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() && n > 0 ? n : 0;
}

// Now, as the server writes times in UTC.
std::string nowText() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r fills a local struct; gmtime would share one static buffer between the threads that
  // may be posting comments at the same time.
  gmtime_r(&t, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

// A ref as a dispatch names it: a branch, heads/<branch> or refs/heads/<branch>.
std::string branchOf(std::string_view ref) {
  // At most one prefix is taken off. Other refs, such as refs/pull/42/head, come back unchanged,
  // and dispatch() then finds no branch of that name.
  for (std::string_view prefix : {"refs/heads/", "heads/"}) {
    if (ref.starts_with(prefix)) return std::string(ref.substr(prefix.size()));
  }
  return std::string(ref);
}

// The subject of each demo branch's head commit: a dispatched run's title.
std::string headSubject(std::string_view branch) {
  // Any branch but main gets the second title. That fits while branches_ holds just main and
  // feat/flaky; a branch added there needs its own case here.
  return branch == "main" ? "Speed up relay delivery (#41)" : "Fix flaky scheduler test";
}

} // namespace

// The order matters: dispatch() takes the first entry as the newest and counts on from its id and
// index. Each run has two refs: prettyRef is for display, while the second member is the full ref
// that the list filter compares. Run 1184 shows "#42" but is found by refs/pull/42/head.
std::vector<DemoForgejo::Run> DemoForgejo::demoRuns() {
  const std::string pr42 = "refs/pull/42/head", flaky = "refs/heads/feat/flaky",
                    pr41 = "refs/pull/41/head", main = "refs/heads/main";
  const std::string fix = "Fix flaky scheduler test", speed = "Speed up relay delivery";
  return {
      {{.id = 1184,
        .index = 866,
        .prettyRef = "#42",
        .title = fix,
        .status = "running",
        .event = "pull_request"},
       pr42},
      {{.id = 1183, .index = 865, .prettyRef = "feat/flaky", .title = fix, .status = "failure"},
       flaky},
      {{.id = 1182, .index = 864, .prettyRef = "main", .title = speed + " (#41)"}, main},
      {{.id = 1181, .index = 863, .prettyRef = "#41", .title = speed, .event = "pull_request"},
       pr41},
      {{.id = 1180,
        .index = 862,
        .prettyRef = "feat/flaky",
        .title = "Retry the scheduler test once"},
       flaky},
      {{.id = 1179,
        .index = 861,
        .prettyRef = "main",
        .title = "Bump fmt to 9.1",
        .event = "",
        .workflowId = "nightly.yml"},
       main},
  };
}

std::vector<TaskShape> DemoForgejo::demoTasks(const std::vector<Run> &runs) {
  std::vector<TaskShape> tasks;
  // Two jobs per run (one for the nightly run), task IDs rising with the
  // runs, listed newest first like the server does.
  std::int64_t id = 1318;
  // Walks from the oldest run so that IDs rise with the runs: run 1179 gets task 1318, run 1180
  // gets 1319 and 1320, and so on up to 1327 and 1328 for run 1184.
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    const RunShape &r = run->shape;
    const std::string trigger = r.event.empty() ? "workflow_dispatch" : r.event;
    const std::vector<std::string> jobs = r.workflowId == "ci.yml"
                                              ? std::vector<std::string>{"build", "test"}
                                              : std::vector<std::string>{"nightly"};
    for (const auto &job : jobs) {
      std::string status = "success";
      // Only the test job takes on a failed or running state; build stays "success", so run 1183
      // shows a good build and a failed test.
      if (r.status == "failure" && job == "test") status = "failure";
      if (r.status == "running" && job == "test") status = "running";
      // Inserting at the front turns the oldest-first walk into a newest-first list, which also
      // puts a run's test job ahead of its build job.
      tasks.insert(tasks.begin(), TaskShape{.id = id++,
                                            .name = job,
                                            .runNumber = r.index,
                                            .status = status,
                                            .headBranch = r.prettyRef,
                                            .event = trigger,
                                            .displayTitle = r.title,
                                            .workflowId = r.workflowId});
    }
  }
  return tasks;
}

// tasks_ is built from runs_, which works because the class declares runs_ first and members are
// initialised in declaration order, whatever the order of this list. The tasks are made once: a
// run added later by a dispatch gets none.
DemoForgejo::DemoForgejo(std::string token, CommentHook onComment, WebhookHook onWebhook,
                         Users users)
    : token_(std::move(token)), onComment_(std::move(onComment)), onWebhook_(std::move(onWebhook)),
      users_(std::move(users)), runs_(demoRuns()), tasks_(demoTasks(runs_)) {
  // The head branch of #41 is gone after its merge, so the server names the
  // pull ref instead.
  pullHeads_ = {{41, "refs/pull/41/head"}, {42, "feat/flaky"}, {44, "bump-fmt"}};
  merged_ = {41};
  workflows_ = {"ci.yml", "nightly.yml", "release.yml"};
  // The branches a dispatch accepts, by short name. bump-fmt, the head of #44, is not among them,
  // so a dispatch on it gets the 500 reply.
  branches_ = {"main", "feat/flaky"};
}

// The header must be exactly two fields, a scheme and a token. "token" must match exactly, while
// "bearer" is compared through equalFold. The extra accounts are looked up first, so a token
// listed there gives that login even if it equals the main token or if any token is accepted.
std::optional<std::string> DemoForgejo::accountOf(const std::string &header,
                                                  ForgejoReply &refusal) const {
  const auto fields = splitBlanks(header);
  if (fields.size() != 2 || !(fields[0] == "token" || equalFold(fields[0], "bearer"))) {
    refusal = errorReply(401, "token is required");
    return std::nullopt;
  }
  if (const auto user = users_.find(fields[1]); user != users_.end()) return user->second;
  if (!token_.empty() && fields[1] != token_) {
    refusal = errorReply(401, "user does not exist [uid: 0, name: ]");
    return std::nullopt;
  }
  return std::string(kAccount);
}

// Reads merged_, so the caller must hold mu_; locking it here would deadlock, as std::mutex is not
// recursive. A number without a title still gives an issue, for example "Issue 7", and one without
// an entry in pullHeads_ counts as a plain issue.
IssueShape DemoForgejo::issueOf(std::int64_t number) const {
  static const std::map<std::int64_t, std::string> kTitles = {
      {41, "Speed up relay delivery"}, {42, "Fix flaky test"},
      {43, "Relay drops events"},      {44, "Bump fmt"},
      {45, "Add a deploy key"},
  };
  const auto title = kTitles.find(number);
  const auto head = pullHeads_.find(number);
  return {.number = number,
          .title = title != kTitles.end() ? title->second : "Issue " + std::to_string(number),
          .onPull = head != pullHeads_.end(),
          .headRef = head != pullHeads_.end() ? head->second : "",
          .merged = merged_.contains(number)};
}

// A path outside /api/v1/ gets 404 before the token is looked at; inside it, a bad token gets 401
// even when the path does not exist.
ForgejoReply DemoForgejo::handle(const ForgejoRequest &request) {
  std::string_view path = request.path;
  if (!path.starts_with(kApi)) return notFound();
  ForgejoReply refusal;
  const auto account = accountOf(request.authorization, refusal);
  if (!account) return refusal;
  path.remove_prefix(kApi.size());
  // The token's account and the repository itself, as `quarn doctor` asks.
  if (request.method == "GET" && path == "user") {
    if (*account != kAccount) {
      return {200, nlohmann::ordered_json{{"login", *account}, {"is_admin", false}}.dump()};
    }
    return {200,
            nlohmann::ordered_json{
                {"id", 7}, {"login", kAccount}, {"full_name", "Dispatch Bot"}, {"is_admin", false}}
                .dump()};
  }
  if (request.method == "GET" && path == std::string("repos/") + kRepo) {
    return {200, nlohmann::ordered_json{{"id", 1},
                                        {"owner", {{"id", 2}, {"login", "zembrook"}}},
                                        {"name", "quarn"},
                                        {"full_name", kRepo},
                                        {"private", false},
                                        {"default_branch", "main"}}
                     .dump()};
  }
  // The closing slash keeps a longer repository name that merely begins with kRepo from matching.
  const std::string repoPrefix = std::string("repos/") + kRepo + "/";
  if (!path.starts_with(repoPrefix)) return notFound();
  return routeRepo(request, std::string(path.substr(repoPrefix.size())), *account);
}

ForgejoReply DemoForgejo::routeRepo(const ForgejoRequest &request, const std::string &rest,
                                    const std::string &account) {
  const bool get = request.method == "GET";
  constexpr std::string_view kPulls = "pulls/", kMerge = "/merge";
  // The size test stops prefix and suffix from sharing a slash. "pulls/merge" passes both text
  // tests with 11 characters, and 11 - 6 - 6 would wrap round to a huge length below.
  // "pulls/42/merge" has 14, leaving 2 for the number.
  if (request.method == "POST" && rest.starts_with(kPulls) && rest.ends_with(kMerge) &&
      rest.size() > kPulls.size() + kMerge.size()) {
    const std::int64_t number = positiveNumber(
        std::string_view(rest).substr(kPulls.size(), rest.size() - kPulls.size() - kMerge.size()));
    // The body is checked before the number, so a missing "Do" gives 422 even for an unknown pull
    // request. Its value is not used further. An unreadable number becomes 0, which merge()
    // answers with 404.
    const auto how = stringMember(request.body, "Do");
    if (!how || how->empty()) return errorReply(422, "[Do]: Required");
    return merge(number, account);
  }
  if (get && rest == "actions/runs") return listRuns(request);
  if (get && rest == "actions/tasks") return listTasks(request);
  if (get && rest == "contents/.forgejo/workflows") return {200, workflowDirBody(workflows_)};
  if (get && rest.starts_with("pulls/")) {
    std::int64_t number = 0;
    // 6 is the length of "pulls/". The rest must be a number to its end, so "pulls/42/files" is
    // not taken for pull request 42.
    const std::string_view digits = std::string_view(rest).substr(6);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size()) return notFound();
    const auto pull = pullHeads_.find(number);
    if (pull == pullHeads_.end()) return notFound();
    return {200, pullBody(number, pull->second)};
  }
  constexpr std::string_view kThreads = "issues/", kComments = "/comments";
  // The same guard against overlap as for merge: "issues/comments" is one character too short to
  // hold both parts.
  if (rest.starts_with(kThreads) && rest.ends_with(kComments) &&
      rest.size() > kThreads.size() + kComments.size()) {
    const std::int64_t number = positiveNumber(std::string_view(rest).substr(
        kThreads.size(), rest.size() - kThreads.size() - kComments.size()));
    // Any number from 1 up is a thread, so listing one without comments gives an empty list rather
    // than 404.
    if (number == 0) return notFound();
    if (get) return listComments(number);
    if (request.method == "POST") return addComment(number, request.body, account);
    return notFound();
  }
  constexpr std::string_view kWorkflows = "actions/workflows/", kDispatches = "/dispatches";
  if (request.method == "POST" && rest.starts_with(kWorkflows) && rest.ends_with(kDispatches) &&
      rest.size() > kWorkflows.size() + kDispatches.size()) {
    return dispatch(
        rest.substr(kWorkflows.size(), rest.size() - kWorkflows.size() - kDispatches.size()),
        request.body);
  }
  return notFound();
}

// The filters combine, and an empty or zero one is skipped; run_number=abc reads as 0 and so
// filters nothing. ref must be the full form, refs/heads/main rather than main.
ForgejoReply DemoForgejo::listRuns(const ForgejoRequest &request) const {
  const std::string ref = queryValue(request, "ref");
  const std::string workflow = queryValue(request, "workflow_id");
  const std::int64_t number = queryNumber(request, "run_number");
  std::vector<RunShape> matching;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Run &run : runs_) {
      if (!ref.empty() && run.ref != ref) continue;
      if (!workflow.empty() && run.shape.workflowId != workflow) continue;
      if (number != 0 && run.shape.index != number) continue;
      matching.push_back(run.shape);
    }
  }
  // The total counts all matches before paging: with six matches, page=1 and limit=2 send two runs
  // and a total of 6. matching holds copies, so the reply is built without the lock.
  return {200, runListBody(pageOf(matching, request), static_cast<std::int64_t>(matching.size()))};
}

// Takes no lock because tasks_ does not change after construction; code that adds tasks later
// would have to guard it with mu_.
ForgejoReply DemoForgejo::listTasks(const ForgejoRequest &request) const {
  return {200, taskListBody(pageOf(tasks_, request), static_cast<std::int64_t>(tasks_.size()))};
}

// The order of the checks decides the reply: 422 for an unusable body, 400 for an absent or empty
// ref, 404 for an unknown workflow, then 500 for an unknown branch.
ForgejoReply DemoForgejo::dispatch(const std::string &workflow, const std::string &body) {
  const auto ref = stringMember(body, "ref");
  if (!ref) return errorReply(422, "[Body]: Required");
  if (ref->empty()) return errorReply(400, "ref is empty");
  if (std::find(workflows_.begin(), workflows_.end(), workflow) == workflows_.end()) {
    return errorReply(404, "workflow not found");
  }
  const std::string branch = branchOf(*ref);
  // The server cannot expand an unknown ref and answers 500, its message
  // blanked for users who are not admins.
  if (std::find(branches_.begin(), branches_.end(), branch) == branches_.end()) {
    return errorReply(500, "");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // front() needs a run to exist, which holds since the list starts filled and nothing is removed.
  // The reference is read only while the new Run is being built, before insert moves the elements.
  // The first dispatch gets id 1185 and index 867, and its run stays "waiting".
  const RunShape &newest = runs_.front().shape;
  runs_.insert(runs_.begin(), Run{{.id = newest.id + 1,
                                   .index = newest.index + 1,
                                   .prettyRef = branch,
                                   .title = headSubject(branch),
                                   .status = "waiting",
                                   .event = "",
                                   .workflowId = workflow},
                                  "refs/heads/" + branch});
  return {204, ""};
}

// Comments are appended as they are posted, so a plain walk gives them oldest first. The list is
// not paged.
ForgejoReply DemoForgejo::listComments(std::int64_t number) const {
  std::vector<CommentShape> listed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const CommentShape &c : comments_) {
      if (c.number == number) listed.push_back(c);
    }
  }
  return {200, commentListBody(listed)};
}

ForgejoReply DemoForgejo::addComment(std::int64_t number, const std::string &body,
                                     const std::string &account) {
  auto text = stringMember(body, "body");
  if (!text || text->empty()) return errorReply(422, "[Body]: Required");
  // The id stays 0 until the lock is taken, since it depends on how many comments are already
  // kept.
  CommentShape added{.id = 0,
                     .number = number,
                     .onPull = pullHeads_.contains(number),
                     .body = std::move(*text),
                     .createdAt = nowText(),
                     .login = account};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The server's comment IDs count across every thread of every repository.
    added.id = kFirstCommentId + static_cast<std::int64_t>(comments_.size());
    comments_.push_back(added);
    // Made under the lock, so deliveries leave in the order of the changes.
    if (onWebhook_) {
      // The hook must not call back into this object: mu_ is held and a second lock on the same
      // thread would deadlock.
      onWebhook_({"issue_comment", added.onPull ? "pull_request_comment" : "issue_comment",
                  issueCommentPayload(issueOf(number), added)});
    }
  }
  // Runs after the lock is released, on a local copy, so the hook may call handle(). Two comments
  // posted at once may therefore be reported out of ID order.
  if (onComment_) onComment_(added);
  return {201, commentBody(added)};
}

// One lock covers both the test and the insert, so of two merges of the same pull request at once,
// one gets 200 and the other 405.
ForgejoReply DemoForgejo::merge(std::int64_t number, const std::string &account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!pullHeads_.contains(number)) return notFound();
  if (merged_.contains(number)) return errorReply(405, "The PR is already merged");
  // Must come before the payload is made: issueOf() reads merged_, and the delivery has to show
  // the pull request as merged.
  merged_.insert(number);
  if (onWebhook_) {
    onWebhook_({"pull_request", "pull_request", pullClosedPayload(issueOf(number), account)});
  }
  return {200, ""};
}

} // namespace quarn::devstack
