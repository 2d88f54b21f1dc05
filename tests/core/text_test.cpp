/*
 * Runs the text helpers through tables of input and expected output: percent-escaping, decoding,
 * hex digit values and ASCII case folding. The two escapers share one table and the two decoders
 * another, so a row shows where they part: a space becomes "%20" or "+", and a "+" stays or reads
 * as a space.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(PercentEncoding, KeepsUnreservedAndEscapesEveryOtherByte) {
  struct Case {
    std::string in, segment, query;
  };
  // The row with a NUL byte passes the length 2, since a string built from the bare literal would
  // stop at that byte and be empty.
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

TEST(PercentDecoding, DecodesTwoHexDigitsAndLeavesEveryOtherByte) {
  struct Case {
    std::string in, decoded, query;
  };
  // The malformed rows pin how far the scan moves after a bad escape. In "%2%41" the first percent
  // sign lacks a second hex digit and is kept, "2" is copied, and "%41" still decodes, which gives
  // "%2A".
  for (const Case &c : {
           Case{"", "", ""},
           Case{"a%20b", "a b", "a b"},
           Case{"%2f%2F%41", "//A", "//A"},
           Case{"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
           Case{"%00", std::string("\0", 1), std::string("\0", 1)},
           Case{"a+b%2B", "a+b+", "a b+"},
           Case{"%", "%", "%"},
           Case{"100%", "100%", "100%"},
           Case{"%4", "%4", "%4"},
           Case{"x%41", "xA", "xA"},
           Case{"%41%", "A%", "A%"},
           Case{"%%41", "%A", "%A"},
           Case{"%zz", "%zz", "%zz"},
           Case{"%G1%1G", "%G1%1G", "%G1%1G"},
           Case{"%+20", "%+20", "% 20"},
           Case{"%2%41", "%2A", "%2A"},
       }) {
    EXPECT_EQ(percentDecode(c.in), c.decoded) << c.in;
    EXPECT_EQ(percentDecodeQuery(c.in), c.query) << c.in;
  }
}

TEST(PercentDecoding, HexDigitsOfEitherCaseOnly) {
  // Each range's ends and the bytes just outside them.
  struct Case {
    char c;
    int value;
  };
  // Where char is signed, '\xff' is a negative number, and it must still give -1.
  for (const Case &c : {Case{'0', 0}, Case{'9', 9}, Case{'a', 10}, Case{'f', 15}, Case{'A', 10},
                        Case{'F', 15}, Case{'/', -1}, Case{':', -1}, Case{'`', -1}, Case{'g', -1},
                        Case{'@', -1}, Case{'G', -1}, Case{'\0', -1}, Case{'\xff', -1}}) {
    EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
  }
}

TEST(CaseFolding, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalFold("100-Continue", "100-continue"));
  EXPECT_FALSE(equalFold("100-continue", "100-continu"));
  // These are the UTF-8 bytes of a capital and a small a-umlaut.
  EXPECT_FALSE(equalFold("\xc3\x84", "\xc3\xa4")) << "non-ASCII letters are not folded";
  EXPECT_TRUE(startsWithFold("HTTPS://h", "https:"));
  EXPECT_EQ(lowerAscii("Content-TYPE \xc3\x84"), "content-type \xc3\x84");
}

} // namespace
} // namespace quarn
