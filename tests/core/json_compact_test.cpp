#include "core/json_compact.hpp"

#include <gtest/gtest.h>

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
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto got = compactJson(deep);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), deep.size());
}

} // namespace
} // namespace quarn
