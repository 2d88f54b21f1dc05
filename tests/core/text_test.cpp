#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(PercentEncoding, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, segment, query;
  };
  for (const Case &c : {
           Case{"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
           Case{" /%+\x7f\xff", "%20%2F%25%2B%7F%FF", "+%2F%25%2B%7F%FF"},
           Case{std::string("\0a", 2), "%00a", "%00a"},
           Case{"refs/heads/feat x", "refs%2Fheads%2Ffeat%20x", "refs%2Fheads%2Ffeat+x"},
           Case{"..?#", "..%3F%23", "..%3F%23"},
       }) {
    EXPECT_EQ(escapePathSegment(c.in), c.segment) << c.in;
    EXPECT_EQ(escapeQueryComponent(c.in), c.query) << c.in;
  }
}

TEST(CaseFolding, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalFold("100-Continue", "100-continue"));
  EXPECT_FALSE(equalFold("100-continue", "100-continu"));
  EXPECT_FALSE(equalFold("\xc3\x84", "\xc3\xa4")) << "non-ASCII letters are not folded";
  EXPECT_TRUE(startsWithFold("HTTPS://h", "https:"));
  EXPECT_EQ(lowerAscii("Content-TYPE \xc3\x84"), "content-type \xc3\x84");
}

} // namespace
} // namespace quarn
