/*
 * Pins down how the text of integer and switch flags is read, through tables of input with the
 * expected value or the exact error. Integers are signed 64-bit, in decimal or hex; errors quote
 * the input and tell bad syntax from a value out of range.
 */
#include "cli/flag_values.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

TEST(FlagValues, ReadsIntegersInDecimalOrHex) {
  // Both 64-bit limits must be read exactly. The minimum has no positive counterpart, so its
  // digits cannot be read as a positive int64 and negated afterwards.
  const std::pair<const char *, std::int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"-12", -12},
      {"+7", 7},
      {"007", 7}, // leading zeros are decimal
      {"010", 10},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseIntValue(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(FlagValues, RefusesBadIntegersWithTheReason) {
  // Syntax is judged before range: the last entry is too large as well, but it ends in x and is
  // reported as invalid syntax. 0x8000000000000000 is 2^63, one past the maximum, and is refused
  // instead of wrapping to a negative number.
  const std::pair<const char *, const char *> cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {"1e3", "parsing \"1e3\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"0xg", "parsing \"0xg\": invalid syntax"},
      {"--1", "parsing \"--1\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"0x8000000000000000", "parsing \"0x8000000000000000\": value out of range"},
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto &[text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseIntValue(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(FlagValues, ReadsSwitchValues) {
  for (const char *t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_EQ(parseBoolValue(t), true) << t;
  }
  for (const char *f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(parseBoolValue(f), false) << f;
  }
  // Case matters: tRUE is refused although TRUE, True and true are read.
  for (const char *bad : {"", "yes", "on", "tRUE", "2"}) {
    auto got = parseBoolValue(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("parsing \"") + bad + "\": invalid syntax");
  }
}

} // namespace
} // namespace quarn::cli
