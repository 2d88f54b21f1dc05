/*
 * Covers both directions of the JSON layer. Writing is checked piece by piece, for strings,
 * numbers and whole values; reading goes through parseJson, then an ObjectReader that fills typed
 * fields and gives its verdict in finish().
 */
#include "core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarn {
namespace {

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    const char *name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"short escapes", "\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"other controls", std::string("\x01\x08\x0c\x1f\0", 5),
       R"("\u0001\u0008\u000c\u001f\u0000")"},
      {"del stays", "\x7f", "\"\x7f\""},
      {"each invalid byte",
       "ok\xff\xfe"
       "x"
       "\xe2\x82",
       R"("ok\ufffd\ufffdx\ufffd\ufffd")"},
      {"valid non-ascii", "é日😀", "\"é日😀\""},
      {"genuine replacement char", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto &c : cases) {
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(JsonWrite, ObjectsInByteOrderRecordsInFieldOrder) {
  // Json sorts its keys by byte value, so "B" (0x42) comes before the lower-case names;
  // OrderedJson below keeps the order of insertion.
  Json object = {{"user", "u"}, {"issue", 42}, {"B", true}, {"dispatcher_url", "x"}};
  EXPECT_EQ(writeJson(object), R"({"B":true,"dispatcher_url":"x","issue":42,"user":"u"})");

  OrderedJson record;
  record["repo"] = "o/n";
  record["issue"] = 144;
  record["url"] = "http://h/wakeup";
  EXPECT_EQ(writeJson(record), R"({"repo":"o/n","issue":144,"url":"http://h/wakeup"})");

  EXPECT_EQ(writeJson(Json::array({1, -2, nullptr, "a", Json::object()})), R"([1,-2,null,"a",{}])");
}

TEST(JsonWrite, NumbersAsShortestText) {
  struct Case {
    double input;
    const char *want;
  };
  // Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. The last
  // case keeps the 17 digits needed to read the same double back and fills up with zeros.
  const Case cases[] = {{1.0, "1"},
                        {1.5, "1.5"},
                        {-0.25, "-0.25"},
                        {1e20, "100000000000000000000"},
                        {1e21, "1e+21"},
                        {1e-6, "0.000001"},
                        {1e-7, "1e-7"},
                        {0.0, "0"},
                        {12345678901234567890.0, "12345678901234567000"}};
  for (const auto &c : cases) {
    std::string out;
    appendJsonNumber(out, c.input);
    EXPECT_EQ(out, c.want) << c.input;
  }
}

TEST(JsonRead, TypedMembers) {
  struct Record {
    std::string repo;
    std::int64_t issue = 0;
    bool flag = false;
  };
  struct Case {
    const char *body;
    bool ok;
    Record want;
  };
  // A null or absent member leaves the field at its default, a null document acts like an empty
  // object, and unknown members are ignored. An integer field takes no fraction, not even 7.0, and
  // no value beyond int64, such as 18446744073709551615.
  const Case cases[] = {
      {R"({"repo":"o/n","issue":7,"flag":true,"extra":[1]})", true, {"o/n", 7, true}},
      {R"({"issue":null})", true, {"", 0, false}},
      {R"({})", true, {}},
      {R"(null)", true, {}},
      {R"({"issue":"7"})", false, {}},
      {R"({"issue":7.5})", false, {}},
      {R"({"issue":7.0})", false, {}},
      {R"({"issue":18446744073709551615})", false, {}},
      {R"({"repo":5})", false, {}},
      {R"([1])", false, {}},
  };
  for (const auto &c : cases) {
    auto parsed = parseJson(c.body);
    // The bodies with wrong types are still valid JSON, so the refusal must come from finish() and
    // not from the parser.
    ASSERT_TRUE(parsed) << c.body;
    Record r;
    ObjectReader reader(*parsed);
    reader.field("repo", r.repo).field("issue", r.issue).field("flag", r.flag);
    EXPECT_EQ(reader.finish().has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(r.repo, c.want.repo) << c.body;
      EXPECT_EQ(r.issue, c.want.issue) << c.body;
      EXPECT_EQ(r.flag, c.want.flag) << c.body;
    }
  }
}

TEST(JsonRead, RefusesBadDocuments) {
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{} junk"));
  // The brackets balance, so it is the depth that is refused.
  EXPECT_FALSE(parseJson(std::string(10000, '[') + std::string(10000, ']')));
  auto invalidUtf8 = parseJson("{\"a\":\"x\xffy\"}");
  // A bad byte inside a string does not fail the parse; it is read as U+FFFD.
  ASSERT_TRUE(invalidUtf8);
  EXPECT_EQ((*invalidUtf8)["a"], "x\xef\xbf\xbdy");
}

} // namespace
} // namespace quarn
