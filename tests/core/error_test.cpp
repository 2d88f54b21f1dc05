/*
 * Follows an error on its way up: fail() makes it, QUARN_TRY hands it to the caller, wrap() puts
 * context before its message, and value() turns it into an exception.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

Result<int> failing() { return fail(Error("timed out", ErrorKind::timeout)); }

Result<int> step() {
  // On an error QUARN_TRY returns from step() at once, so the addition below is not reached and
  // the timeout arrives unchanged.
  QUARN_TRY(value, failing());
  return value + 1;
}

TEST(Error, WrapKeepsTheCause) {
  const Error inner("connection refused");
  const Error outer = wrap("registering with relay", inner);
  EXPECT_EQ(outer.message(), "registering with relay: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
}

// value() on an error throws the same exception with either Expected.
TEST(Error, ValueOfAnErrorThrowsBadExpectedAccess) {
  EXPECT_THROW((void)failing().value(), BadExpectedAccess<Error>);
  const Result<void> none = fail("no");
  EXPECT_THROW(none.value(), BadExpectedAccess<Error>);
}

TEST(Error, TryPassesTheErrorOnAndKindSurvivesWrapping) {
  const auto r = step();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_TRUE(wrap("posting", r.error()).isTimeout());
  EXPECT_FALSE(Error("x").isTimeout());
}

} // namespace
} // namespace quarn
