/*
 * Checks the compactor, which works on the JSON text itself: it drops white space between tokens,
 * rewrites some characters inside strings and refuses malformed input. The size functions are then
 * held against the writers they predict, over valid and broken input alike.
 */
#include "core/json_compact.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_escape.hpp"

namespace quarn {
namespace {

TEST(CompactJson, RemovesWhiteSpaceAndKeepsEverythingElseAsWritten) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"{\n  \"b\": 1,\n  \"a\": [1.0, 2e10, -0, true, false, null]\n}\n",
       R"({"b":1,"a":[1.0,2e10,-0,true,false,null]})"},
      {R"( "x y" )", R"("x y")"},
      {R"({"s":"\u00e9\/\n é"})", R"({"s":"\u00e9\/\n é"})"},
      {R"({"html":"<b>&</b>"})", R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"[\"\xe2\x80\xa8\xe2\x80\xa9\"]", R"(["\u2028\u2029"])"},
      {"\"a\xff"
       "b\"",
       R"("a\ufffdb")"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"[[[{\"k\":[]}]]]", "[[[{\"k\":[]}]]]"},
      {"0", "0"},
  };
  for (const auto &c : cases) {
    auto got = compactJson(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CompactJson, RefusesAnythingButOneValue) {
  for (const char *in :
       {"",      " ",    "{",         "}",        "[1,]",    "{\"a\":1,}",  "{\"a\" 1}",
        "{1:2}", "01",   "1.",        ".5",       "-",       "1e",          "+1",
        "tru",   "nul",  "\"abc",     "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "{} {}",
        "1 2",   "[1]]", "{\"a\":1]", "NaN",      "'a'"}) {
    EXPECT_FALSE(compactJson(in)) << in;
  }
}

TEST(CompactJson, DeepNestingNeedsNoCallStack) {
  // A walk that called itself for each of the 200000 levels could exhaust the stack. There is
  // nothing to remove here, so the size stays at 400000.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto got = compactJson(deep);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), deep.size());
}

// The counting walk against the writing one: the same verdict, and the count
// is the size of what is written; the same for the JSON string writer.
TEST(CompactJson, SizeIsTheSizeOfTheCompactedText) {
  // The NUL entry gives its length, 10, because a string built from the bare literal would end at
  // the NUL.
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "{\n  \"event\" : \"dispatch\",\t\"issue\": 42 }\r\n",
      R"({"s":"\u003c\"\\\/\b\f\n\r\t\u00e9 \ud83d\ude00"})",
      R"({"html":"<b>&amp;</b>","k<":">"})",
      "\"\xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \xc3\xa9\"",
      "\"bad \xff \xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf end\"",
      "{\"a\":{\"b\":[1,{\"c\":[ [ ], { } ]}, -0.5e+3, true,false , null ]}}",
      "[1, 2.50, {\"b\":1,\"a\":2}]  x",
      "{\"a\":\"unterminated",
      "\"ctl \x01 inside\"",
      "plain text <&> with \"quotes\" and \\ and \x01\x1f\x7f",
      std::string(1000, '<'),
      std::string("nul \0 byte", 10),
      "[" + std::string(300, '[') + std::string(300, ']') + "]",
  };
  for (const std::string &in : inputs) {
    const auto compact = compactJson(in);
    const auto size = compactJsonSize(in);
    ASSERT_EQ(compact.has_value(), size.has_value()) << in;
    if (compact) {
      EXPECT_EQ(*size, compact->size()) << in;
    }
    std::string quoted;
    // Input that is not JSON still counts here, since any bytes can be the content of a string.
    // The 1000 "<" become six characters each, which makes 6002 with the quotes.
    appendJsonString(quoted, in);
    EXPECT_EQ(jsonStringSize(in), quoted.size()) << in;
  }
}

} // namespace
} // namespace quarn
