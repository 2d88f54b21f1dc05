#include "reporting/table.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quarn::reporting {
namespace {

TEST(CutToCharacters, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string han = "\xE6\xBC\xA2";
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hel…"},
      {"hello", 1, "…"},
      {"hello", 0, ""},
      {han + han + han, 3, han + han + han},
      {han + han + han, 2, han + "…"}, // a character is never split
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cutToCharacters(c.text, c.max), c.expected) << c.text << " in " << c.max;
  }
}

TEST(Table, PadsByColumnsAndCutsFlexibleColumns) {
  struct Case {
    const char *name;
    std::size_t width;
    bool color;
    std::string expected;
  };
  // "漢字" counts two characters.
  const Case cases[] = {
      {"wide enough", 40, false,
       "ID  NAME  NOTE\n"
       "1   漢字    a long note\n"
       "22  x\n"},
      {"the flexible column cut", 20, false,
       "ID  NAME  NOTE\n"
       "1   漢字    a long no…\n"
       "22  x\n"},
      {"no room for the flexible column", 10, false,
       "ID  NAME\n"
       "1   漢字\n"
       "22  x\n"},
      {"colour", 40, true,
       "\x1b[1mID\x1b[0m  \x1b[1mNAME\x1b[0m  \x1b[1mNOTE\x1b[0m\n"
       "1   \x1b[31m漢字\x1b[0m    a long note\n"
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
// other takes the rest.
TEST(Table, FlexibleColumnsShareTheRoom) {
  Table table({"A", "TITLE", "NOTE"}, 1, false);
  table.add({"x", "abcdefghijklmnop", "ok"});
  // 3 for A, 17 left: two between, NOTE takes 4 of 15, TITLE 11.
  EXPECT_EQ(table.render(20), "A  TITLE        NOTE\n"
                              "x  abcdefghij…  ok\n");
}

} // namespace
} // namespace quarn::reporting
