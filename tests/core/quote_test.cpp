/*
 * Checks that quote() yields one double-quoted, printable line for any bytes, through a table of
 * inputs and their exact results.
 */
#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

struct QuoteCase {
  const char *name;
  std::string input;
  std::string want;
};

TEST(Quote, EscapesWhatDoesNotPrint) {
  const QuoteCase cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x01\x1f\x7f\0", 4), "\"\\x01\\x1f\\x7f\\x00\""},
      {"invalid utf8",
       "a\xff\xfe"
       "b\xe2\x82",
       "\"a\\xff\\xfeb\\xe2\\x82\""},
      {"overlong", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"printable non-ascii", "héllo — ✓ 日本 😀", "\"héllo — ✓ 日本 😀\""},
      {"c1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"bom", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"plane 15 private use", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << c.name;
  }
}

} // namespace
} // namespace quarn
