/*
 * Checks how the relay decides which listeners get an event and how it keeps the list of them. A
 * registration body is read and checked first, then added under its four values (repository,
 * issue, branch and URL), and later matched against events or taken off by the same four values.
 * Matching is tested on its own with small events; the list is tested as one sequence of steps,
 * where an answer depends on what earlier steps left behind.
 */
#include "relayd/registrations.hpp"

#include <gtest/gtest.h>

namespace quarn::relayd {
namespace {

// Issue 0 and an empty branch mean that the registration names none; with neither, it takes
// whatever its repository sends.
Registration reg(std::int64_t issue, std::string branch, std::string url = "http://h:1/wakeup",
                 std::string repo = "o/r") {
  return {.repo = std::move(repo), .issue = issue, .branch = std::move(branch), .url = url};
}

slot::wakeupEvent event(std::int64_t issue, std::string branch, std::string repo = "o/r") {
  slot::wakeupEvent e;
  e.event = "issue_comment";
  e.repo = std::move(repo);
  e.issue = issue;
  e.branch = std::move(branch);
  return e;
}

TEST(RegistrationMatching, IssueOrBranchNarrowsARepositorysEvents) {
  // The repository must agree first; after that, either a matching issue or a matching branch is
  // enough. A registration for issue 7 and branch feat/x takes event 9 on feat/x through the
  // branch, but not event 9 on main.
  const struct {
    const char *name;
    Registration registration;
    slot::wakeupEvent event;
    bool matches;
  } cases[] = {
      {"wildcard, any issue", reg(0, ""), event(7, ""), true},
      {"wildcard, a branch event", reg(0, ""), event(0, "main"), true},
      {"wildcard, another repository", reg(0, ""), event(7, "", "o/other"), false},
      {"issue, same issue", reg(7, ""), event(7, ""), true},
      {"issue, another issue", reg(7, ""), event(8, ""), false},
      {"issue, an event without one", reg(7, ""), event(0, "main"), false},
      {"issue, same issue in another repository", reg(7, ""), event(7, "", "x/r"), false},
      {"branch, same branch", reg(0, "feat/x"), event(0, "feat/x"), true},
      {"branch, a pull request run on it", reg(0, "feat/x"), event(12, "feat/x"), true},
      {"branch, another branch", reg(0, "feat/x"), event(0, "main"), false},
      {"branch, an event without one", reg(0, "feat/x"), event(3, ""), false},
      {"both, the issue", reg(7, "feat/x"), event(7, ""), true},
      {"both, the branch", reg(7, "feat/x"), event(9, "feat/x"), true},
      {"both, neither", reg(7, "feat/x"), event(9, "main"), false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registrationMatches(c.registration, c.event), c.matches);
  }
}

TEST(Registrations, AddRemoveAndList) {
  Registrations list(3);
  const auto first = reg(7, "", "http://h:1/wakeup?key=sesame&x=1");
  // The steps share one list limited to three, so their order matters: the first three accepted
  // fill it, the next new one gets 503, and there is room again only once the entry for main is
  // removed.
  const struct {
    const char *name;
    bool add;
    Registration registration;
    Outcome want;
  } steps[] = {
      {"new", true, first, {201, "registered"}},
      {"the same four values", true, first, {200, "already registered"}},
      {"another url", true, reg(7, "", "https://h:2/"), {201, "registered"}},
      {"another branch", true, reg(7, "main", "https://h:2/"), {201, "registered"}},
      {"one too many", true, reg(0, "", "http://h:3/"), {503, "too many registrations"}},
      {"remove one that stands", false, reg(7, "main", "https://h:2/"), {200, "deregistered"}},
      {"remove it again", false, reg(7, "main", "https://h:2/"), {404, "no such registration"}},
      {"remove by three values only",
       false,
       reg(7, "", "http://h:1/wakeup"),
       {404, "no such registration"}},
      {"room again", true, reg(0, "", "http://h:3/", ""), {201, "registered"}},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    const Outcome got = s.add ? list.add(s.registration) : list.remove(s.registration);
    EXPECT_EQ(got.status, s.want.status);
    EXPECT_EQ(got.text, s.want.text);
  }
  EXPECT_EQ(list.listJson(),
            R"([{"repo":"o/r","issue":7,"url":"http://h:1/wakeup?key=…\u0026x=1"},)"
            R"({"repo":"o/r","issue":7,"url":"https://h:2/"},)"
            R"({"repo":"","url":"http://h:3/"}])");
  // The third entry has an empty repository, which does not match o/r, so two of the three remain.
  const auto matched = list.matching(event(7, ""));
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0].url, first.url); // the key stays for delivery
  EXPECT_EQ(matched[1].url, "https://h:2/");
  EXPECT_EQ(Registrations().listJson(), "[]");
}

TEST(Registrations, BodiesAndUrlsAreChecked) {
  const struct {
    std::string body;
    std::string want; // the error text, or "" when accepted
  } cases[] = {
      {R"({"repo":"o/r","issue":7,"branch":"main","url":"http://10.0.0.2:19999/wakeup"})", ""},
      {R"({"repo":"o/r","url":"HTTPS://h","extra":true})", ""},
      {R"({"repo":"o/r","url":"http://[::1]:8080/w"})", ""},
      {R"({"repo":"o/r","url":"http://user@h/w?key=k"})", ""},
      {"not json", "invalid registration: "},
      {"[]", "invalid registration: expected a JSON object, got array"},
      {R"({"repo":"o/r","issue":"7","url":"http://h/"})", "invalid registration: "},
      {R"({"repo":"o/r"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"ftp://h/"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"http:///wakeup"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"http://:80/"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"http://user@/"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"http://h/a b"})", "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"http://h/\r\nX: y"})",
       "url must be an http or https URL with a host"},
      {R"({"repo":"o/r","url":"/wakeup"})", "url must be an http or https URL with a host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    auto got = readRegistration(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    // Only the start is compared: two of the expected texts stop after the prefix and leave the
    // detail open.
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
  auto full = readRegistration(R"({"repo":"o/r","issue":7,"branch":"main","url":"http://h/"})");
  ASSERT_TRUE(full);
  // The key carries all four values, so registrations that differ in just one of them get
  // different keys.
  EXPECT_EQ(registrationKey(*full),
            R"({"repo":"o/r","issue":7,"branch":"main","url":"http://h/"})");
}

} // namespace
} // namespace quarn::relayd
