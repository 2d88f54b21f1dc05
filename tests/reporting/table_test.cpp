#include "reporting/table.hpp"

#include <string>

#include <gtest/gtest.h>

#include "reporting/display_width.hpp"

namespace quarn::reporting {
namespace {

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    const char *text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"caf\xC3\xA9", 4},              // é as one code point
      {"cafe\xCC\x81", 4},             // e and a combining acute accent
      {"\xE6\xBC\xA2\xE5\xAD\x97", 4}, // two ideographs
      {"\xEF\xBC\xA1", 2},             // full-width A
      {"\xF0\x9F\x98\x80", 2},         // an emoji
      {"a\xE2\x80\x8B"
       "b",
       2},                 // zero-width space
      {"\xED\x95\x9C", 2}, // a Hangul syllable
      {"\xE2\x80\xA6", 1}, // the ellipsis
      {"\xFF"
       "a",
       2}, // an invalid byte counts one
  };
  for (const Case &c : cases)
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
}

TEST(DisplayWidth, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string expected;
  };
  const std::string han = "\xE6\xBC\xA2"; // two columns
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hel…"},
      {"hello", 1, "…"},
      {"hello", 0, ""},
      {han + han + han, 6, han + han + han},
      {han + han + han, 5, han + han + "…"},
      {han + han + han, 4, han + "…"}, // a wide character that would pass is left out
      {"e\xCC\x81"
       "e\xCC\x81"
       "e",
       2, "e\xCC\x81…"}, // the mark stays with its letter
  };
  for (const Case &c : cases) {
    const std::string cut = cutToWidth(c.text, c.width);
    EXPECT_EQ(cut, c.expected) << c.text << " in " << c.width;
    EXPECT_LE(displayWidth(cut), c.width) << c.text;
  }
}

TEST(Table, PadsByColumnsAndCutsFlexibleColumns) {
  struct Case {
    const char *name;
    std::size_t width;
    bool color;
    std::string expected;
  };
  // "漢字" takes four columns.
  const Case cases[] = {
      {"wide enough", 40, false,
       "ID  NAME  NOTE\n"
       "1   漢字  a long note\n"
       "22  x\n"},
      {"the flexible column cut", 20, false,
       "ID  NAME  NOTE\n"
       "1   漢字  a long no…\n"
       "22  x\n"},
      {"no room for the flexible column", 10, false,
       "ID  NAME\n"
       "1   漢字\n"
       "22  x\n"},
      {"colour", 40, true,
       "\x1b[1mID\x1b[0m  \x1b[1mNAME\x1b[0m  \x1b[1mNOTE\x1b[0m\n"
       "1   \x1b[31m漢字\x1b[0m  a long note\n"
       "22  x\n"},
  };
  for (const Case &c : cases) {
    Table table({"ID", "NAME", "NOTE"}, 2, c.color);
    table.add({"1", "漢字", "a long note"}, {{}, "\x1b[31m"});
    table.add({"22", "x"}); // a short row ends in empty cells
    EXPECT_EQ(table.render(c.width), c.expected) << c.name;
  }
}

// Two flexible columns: the one that fits its share keeps its text, the
// other takes the rest, its cut counted in columns.
TEST(Table, FlexibleColumnsShareTheRoom) {
  Table table({"A", "TITLE", "NOTE"}, 1, false);
  table.add({"x", "漢字漢字漢字", "ok"});
  // 3 for A, 17 left: two between, NOTE takes 4 of 15, TITLE 11.
  EXPECT_EQ(table.render(20), "A  TITLE        NOTE\n"
                              "x  漢字漢字漢…  ok\n");
}

} // namespace
} // namespace quarn::reporting
