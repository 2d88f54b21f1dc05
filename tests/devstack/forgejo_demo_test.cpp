#include "devstack/forgejo_demo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarn::devstack {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;
constexpr const char *kRepoApi = "/api/v1/repos/zembrook/quarn/";

struct DemoForgejoTest : ::testing::Test {
  DemoForgejo forgejo{"demo-token"};

  // The rest argument is appended to kRepoApi, which ends in a slash, so it starts without one.
  // The query comes before the body, and the body before the authorization: a test that changes a
  // later argument passes empty braces for those ahead of it.
  ForgejoReply send(const std::string &method, const std::string &rest, Query query = {},
                    std::string body = {}, std::string authorization = "token demo-token") {
    return forgejo.handle({.method = method,
                           .path = kRepoApi + rest,
                           .query = std::move(query),
                           .authorization = std::move(authorization),
                           .body = std::move(body)});
  }
  // The values of one key of each listed run or task.
  std::vector<nlohmann::json> listed(const std::string &rest, Query query, const char *key) {
    const auto reply = send("GET", rest, std::move(query));
    // This is EXPECT because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one.
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Runs and tasks both arrive under "workflow_runs". at() throws when the key is absent, which
    // gtest reports as a failure, so a reply of the wrong shape can't pass as an empty list.
    const auto list = nlohmann::json::parse(reply.body).at("workflow_runs");
    std::vector<nlohmann::json> values;
    for (const auto &entry : list)
      values.push_back(entry.at(key));
    return values;
  }
  std::vector<nlohmann::json> runIndexes(Query query) {
    return listed("actions/runs", std::move(query), "index_in_repo");
  }
};

TEST_F(DemoForgejoTest, RunsFilterByTheExactRefAndPageOnlyWhenAPageIsNamed) {
  using V = std::vector<nlohmann::json>;
  // The demo data holds six runs, 866 down to 861. With limit 2, page 2 skips 866 and 865 and
  // gives 864 and 863, while page 4 would start after the sixth run and is empty, still with
  // status 200. Without a page the limit has no effect. The ref must be the full "refs/heads/..."
  // form: the bare branch name matches nothing.
  const struct {
    Query query;
    V indexes;
  } cases[] = {
      {{{"ref", "refs/heads/feat/flaky"}, {"limit", "20"}, {"page", "1"}}, {865, 862}},
      {{{"ref", "feat/flaky"}}, {}},
      {{{"limit", "2"}}, {866, 865, 864, 863, 862, 861}},
      {{{"limit", "2"}, {"page", "2"}}, {864, 863}},
      {{{"limit", "2"}, {"page", "4"}}, {}},
      {{{"limit", "500"}, {"page", "1"}}, {866, 865, 864, 863, 862, 861}},
      {{{"run_number", "866"}, {"limit", "1"}, {"page", "1"}}, {866}},
      {{{"run_number", "999"}, {"limit", "1"}, {"page", "1"}}, {}},
  };
  for (const auto &c : cases) {
    // The label joins the query's pairs, so a failing row can be told from the others in the
    // output.
    std::string label;
    for (const auto &[k, v] : c.query)
      label += k + "=" + v + "&";
    EXPECT_EQ(runIndexes(c.query), c.indexes) << label;
  }
  // A run of a pull request is filtered by its full ref but displayed as "#42"; a branch run
  // displays the branch name.
  const auto pr = listed("actions/runs", {{"ref", "refs/pull/42/head"}}, "prettyref");
  EXPECT_EQ(pr, std::vector<nlohmann::json>{"#42"});
}

TEST_F(DemoForgejoTest, TasksComeNewestFirstAndPaged) {
  // Page 2 with limit 3 holds the fourth to sixth newest tasks. The third newest is 1326, as
  // checked below, so this page starts at 1325.
  EXPECT_EQ(listed("actions/tasks", {{"limit", "3"}, {"page", "2"}}, "id"),
            (std::vector<nlohmann::json>{1325, 1324, 1323}));
  const auto reply = send("GET", "actions/tasks", {{"limit", "50"}, {"page", "1"}});
  const auto tasks = nlohmann::json::parse(reply.body).at("workflow_runs");
  // A limit of 50 is more than the 11 tasks, so one page holds them all. The size is asserted
  // because indexing a const JSON array past its end is undefined behaviour.
  ASSERT_EQ(tasks.size(), 11u);
  // Starting at 1 lets each task be compared with the one before it. The comparison is strict, so
  // two tasks with the same id would fail too.
  for (std::size_t i = 1; i < tasks.size(); ++i)
    EXPECT_GT(tasks[i - 1].at("id"), tasks[i].at("id"));
  // Task 1326 is the failed test job of run 865 on feat/flaky.
  EXPECT_EQ(tasks[2].at("id"), 1326);
  // A task's run_number is the number that the run list gives as index_in_repo.
  EXPECT_EQ(tasks[2].at("run_number"), 865);
  EXPECT_EQ(tasks[2].at("name"), "test");
  EXPECT_EQ(tasks[2].at("status"), "failure");
  EXPECT_EQ(tasks[2].at("head_branch"), "feat/flaky");
}

TEST_F(DemoForgejoTest, OnlyTheTokenInATokenOrBearerHeaderIsAccepted) {
  // The scheme word "token" is taken in lower case, while "Bearer" also passes in capitals. Extra
  // spaces around the two words do no harm, but a third word after the token is refused.
  const struct {
    std::string header;
    int status;
  } cases[] = {
      {"token demo-token", 200},
      {"Bearer demo-token", 200},
      {"BEARER demo-token", 200},
      {" token  demo-token ", 200},
      {"Token demo-token", 401},
      {"token demo-token x", 401},
      {"", 401},
      {"token other", 401},
  };
  for (const auto &c : cases) {
    const auto reply = send("GET", "pulls/42", {}, {}, c.header);
    EXPECT_EQ(reply.status, c.status) << '"' << c.header << '"';
    // Here it is enough that a refusal carries a message key; RefusedCommentsAreNotKept pins the
    // exact texts.
    if (c.status == 401) {
      EXPECT_NE(reply.body.find("\"message\""), std::string::npos);
    }
  }
  // A server built without a token accepts whatever token the header brings.
  DemoForgejo anyToken;
  EXPECT_EQ(anyToken
                .handle({.method = "GET",
                         .path = std::string(kRepoApi) + "pulls/42",
                         .authorization = "token whatever"})
                .status,
            200);
}

TEST_F(DemoForgejoTest, PullsAndWorkflowsAndUnknownPaths) {
  // Pull 42 names its branch as head, while 41 names its own pull ref, so a reader of head.ref
  // can't count on a branch name.
  EXPECT_EQ(nlohmann::json::parse(send("GET", "pulls/42").body).at("head").at("ref"), "feat/flaky");
  EXPECT_EQ(nlohmann::json::parse(send("GET", "pulls/41").body).at("head").at("ref"),
            "refs/pull/41/head");
  // These are a number with no pull, a number with a letter after it, a missing number, and two
  // paths that are mere beginnings of known ones. They show that paths are matched whole.
  for (const char *rest : {"pulls/7", "pulls/4x", "pulls/", "actions/run", "contents/.forgejo"}) {
    const auto reply = send("GET", rest);
    EXPECT_EQ(reply.status, 404) << rest;
    EXPECT_EQ(reply.body, notFoundBody()) << rest;
  }
  // The request is built by hand because send() would put the known repository in front of the
  // path.
  EXPECT_EQ(forgejo
                .handle({.method = "GET",
                         .path = "/api/v1/repos/zembrook/other/pulls/42",
                         .authorization = "token demo-token"})
                .status,
            404);
  const auto files = nlohmann::json::parse(send("GET", "contents/.forgejo/workflows").body);
  // Asserted before files[0] is read, for the same reason as with the tasks.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].at("path"), ".forgejo/workflows/ci.yml");
}

TEST_F(DemoForgejoTest, TheAccountAndTheRepositoryForDoctor) {
  // Neither path can go through send(): the account lies outside the repository, and the
  // repository itself is asked for without the trailing slash of kRepoApi.
  const auto get = [&](const std::string &path, std::string authorization) {
    return forgejo.handle(
        {.method = "GET", .path = path, .authorization = std::move(authorization)});
  };
  const auto user = get("/api/v1/user", "token demo-token");
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(nlohmann::json::parse(user.body).at("login"), DemoForgejo::kAccount);
  EXPECT_EQ(get("/api/v1/user", "token wrong").status, 401);
  const auto repo = get("/api/v1/repos/zembrook/quarn", "token demo-token");
  EXPECT_EQ(repo.status, 200);
  EXPECT_EQ(nlohmann::json::parse(repo.body).at("full_name"), "zembrook/quarn");
  // A good token doesn't help with a repository the server doesn't have.
  EXPECT_EQ(get("/api/v1/repos/zembrook/other", "token demo-token").status, 404);
}

// The fixture for comments. The vector must stay declared ahead of the server: members are built
// in order and destroyed in reverse, so the callback, which reaches the vector through this, has
// it for as long as the server exists.
struct DemoForgejoCommentsTest : ::testing::Test {
  std::vector<CommentShape> told;
  DemoForgejo forgejo{"demo-token", [this](const CommentShape &c) { told.push_back(c); }};

  // Takes the whole path, unlike the other fixture's send(), so that a test can name another
  // repository.
  ForgejoReply send(const std::string &method, const std::string &path, std::string body = {},
                    std::string authorization = "token demo-token") {
    return forgejo.handle({.method = method,
                           .path = path,
                           .query = {},
                           .authorization = std::move(authorization),
                           .body = std::move(body)});
  }
  // The prefix is made a std::string first, since two character pointers can't be joined with a
  // plus sign.
  static std::string comments(int number) {
    return std::string(kRepoApi) + "issues/" + std::to_string(number) + "/comments";
  }
  nlohmann::json listed(int number) {
    const auto reply = send("GET", comments(number));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
};

TEST_F(DemoForgejoCommentsTest, CommentsAreKeptPerThreadAndListedOldestFirst) {
  // The comment on 42 is posted between the two on 7, so a list that mixed the threads or reversed
  // the order would show up below.
  const struct {
    int number;
    std::string text;
  } posted[] = {{7, "Picked up by **quarn-slot-1** — on it"}, {42, "first"}, {7, "line\nline"}};
  std::vector<nlohmann::json> replies;
  for (const auto &p : posted) {
    const auto reply = send("POST", comments(p.number), nlohmann::json{{"body", p.text}}.dump());
    // The loop stops at the first refused post, so that replies keeps the same indexes as posted.
    ASSERT_EQ(reply.status, 201) << reply.body;
    replies.push_back(nlohmann::json::parse(reply.body));
  }

  const std::string base = "https://git.example.com/zembrook/quarn/";
  const auto &first = replies[0];
  // The first id is taken from the reply instead of being fixed here. The next comment must get id
  // + 1 although it goes to another thread, so ids are counted across threads.
  const std::int64_t id = first.at("id");
  EXPECT_EQ(first.at("html_url"), base + "issues/7#issuecomment-" + std::to_string(id));
  EXPECT_EQ(first.at("issue_url"), base + "issues/7");
  EXPECT_EQ(first.at("pull_request_url"), "");
  EXPECT_EQ(first.at("body"), posted[0].text);
  EXPECT_EQ(first.at("user").at("login"), DemoForgejo::kAccount);
  EXPECT_EQ(first.at("original_author"), "");
  EXPECT_EQ(first.at("original_author_id"), 0);
  EXPECT_EQ(first.at("assets"), nlohmann::json::array());
  EXPECT_EQ(first.at("created_at"), first.at("updated_at"));
  // The timestamp's value isn't pinned, just its length of 20 characters, which means whole
  // seconds and a closing Z.
  EXPECT_EQ(first.at("created_at").get<std::string>().size(),
            std::string("2025-09-02T12:03:12Z").size());
  // #42 is a pull request: the server names the pull instead.
  const auto &onPull = replies[1];
  EXPECT_EQ(onPull.at("id"), id + 1);
  EXPECT_EQ(onPull.at("html_url"), base + "pulls/42#issuecomment-" + std::to_string(id + 1));
  EXPECT_EQ(onPull.at("pull_request_url"), base + "pulls/42");
  EXPECT_EQ(onPull.at("issue_url"), "");

  // Thread 7 must give back the very objects that the posts returned, the first and the third.
  EXPECT_EQ(listed(7), (nlohmann::json{replies[0], replies[2]}));
  // json::array() spells out a list of one, because braces around a single JSON value may be taken
  // as a copy of that value by some compilers.
  EXPECT_EQ(listed(42), nlohmann::json::array({replies[1]}));
  EXPECT_EQ(listed(8), nlohmann::json::array());
  // The callback must have run once for each stored comment. Asserting the count also keeps the
  // loop inside posted and replies.
  ASSERT_EQ(told.size(), 3u);
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].number, posted[i].number);
    EXPECT_EQ(told[i].body, posted[i].text);
    EXPECT_EQ(told[i].id, replies[i].at("id"));
  }
}

TEST_F(DemoForgejoCommentsTest, RefusedCommentsAreNotKept) {
  const std::string otherRepo = "/api/v1/repos/zembrook/other/issues/7/comments";
  const std::string thread = comments(7);
  // A missing, empty or non-text body and text that isn't JSON share one 422 message. A request
  // without a token and one with a wrong token are both 401 but differ in wording. The issue
  // numbers "0" and "7x" and the method PUT count as unknown paths.
  const struct {
    std::string method, path, body, authorization;
    int status;
    std::string message;
  } refused[] = {
      {"POST", thread, R"({"body":""})", "token demo-token", 422, "[Body]: Required"},
      {"POST", thread, R"({"other":"x"})", "token demo-token", 422, "[Body]: Required"},
      {"POST", thread, R"({"body":5})", "token demo-token", 422, "[Body]: Required"},
      {"POST", thread, "not json", "token demo-token", 422, "[Body]: Required"},
      {"POST", thread, R"({"body":"x"})", "", 401, "token is required"},
      {"GET", thread, "", "", 401, "token is required"},
      {"POST", thread, R"({"body":"x"})", "token other", 401,
       "user does not exist [uid: 0, name: ]"},
      {"POST", otherRepo, R"({"body":"x"})", "token demo-token", 404,
       "The target couldn't be found."},
      {"GET", otherRepo, "", "token demo-token", 404, "The target couldn't be found."},
      {"POST", std::string(kRepoApi) + "issues/0/comments", R"({"body":"x"})", "token demo-token",
       404, "The target couldn't be found."},
      {"POST", std::string(kRepoApi) + "issues/7x/comments", R"({"body":"x"})", "token demo-token",
       404, "The target couldn't be found."},
      {"PUT", thread, R"({"body":"x"})", "token demo-token", 404, "The target couldn't be found."},
  };
  for (const auto &c : refused) {
    const auto reply = send(c.method, c.path, c.body, c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.method << ' ' << c.path << ' ' << c.body;
    // Every refusal must parse as JSON with a message, even when the request's own body didn't.
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("message"), c.message)
        << c.path << ' ' << c.body;
  }
  // Checked after the whole table: nothing was stored and the callback wasn't run, so one row that
  // slipped through would show here.
  EXPECT_EQ(listed(7), nlohmann::json::array());
  EXPECT_TRUE(told.empty());
}

TEST_F(DemoForgejoTest, ADispatchAddsAWaitingRunOnItsBranch) {
  const std::string dispatches = "actions/workflows/ci.yml/dispatches";
  // An empty ref gives 400, while text that isn't JSON, or JSON that isn't an object, gives 422.
  // An unknown branch gives 500 with an empty message, and an unknown workflow gives 404 though
  // its ref is good.
  const struct {
    std::string rest, body;
    int status;
    std::string message;
  } refused[] = {
      {dispatches, R"({"ref":""})", 400, "ref is empty"},
      {dispatches, "not json", 422, "[Body]: Required"},
      {dispatches, R"(["main"])", 422, "[Body]: Required"},
      {dispatches, R"({"ref":"nope"})", 500, ""},
      {"actions/workflows/other.yml/dispatches", R"({"ref":"main"})", 404, "workflow not found"},
  };
  for (const auto &c : refused) {
    const auto reply = send("POST", c.rest, {}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body).at("message"), c.message) << c.body;
  }
  // Runs 864 and 861 are the ones main had at the start.
  EXPECT_EQ(runIndexes({{"ref", "refs/heads/main"}}), (std::vector<nlohmann::json>{864, 861}))
      << "refused dispatches add nothing";

  const auto accepted =
      send("POST", dispatches, {}, R"({"ref":"refs/heads/feat/flaky","inputs":{}})");
  // An accepted dispatch answers with no content, so a caller has to find the new run through the
  // run list.
  EXPECT_EQ(accepted.status, 204);
  EXPECT_EQ(accepted.body, "");
  const auto reply = send("GET", "actions/runs", {{"ref", "refs/heads/feat/flaky"}});
  // The list is newest first, so the added run is the first entry.
  const auto newest = nlohmann::json::parse(reply.body).at("workflow_runs").at(0);
  // The highest number before was 866. Getting 867 also shows that the refused dispatches used up
  // no numbers.
  EXPECT_EQ(newest.at("index_in_repo"), 867);
  EXPECT_EQ(newest.at("status"), "waiting");
  // The dispatch gave the full ref, and the run displays it without "refs/heads/".
  EXPECT_EQ(newest.at("prettyref"), "feat/flaky");
  // A dispatched run leaves event empty and names its cause in trigger_event, so a reader has to
  // look at both.
  EXPECT_EQ(newest.at("event"), "");
  EXPECT_EQ(newest.at("trigger_event"), "workflow_dispatch");
  // The same path is unknown to GET, so the method is part of the match.
  EXPECT_EQ(send("GET", dispatches).status, 404);
}

} // namespace
} // namespace quarn::devstack
