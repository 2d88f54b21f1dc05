// A table for a terminal: a heading over each column, each column as wide
// as its widest cell, two blanks between columns, trailing blanks left off,
// widths counted in characters (code points).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::reporting {

// At most max characters: a longer text keeps max-1 of them and "…"
// (nothing at all when max is 0).
[[nodiscard]] std::string cutToCharacters(std::string_view text, std::size_t max);

// The columns from `flexFrom` on share what is left of the line's width
// after the others: each takes what it needs while that fits its share, the
// rest is split evenly, a cell wider than its column is cut with "…", and a
// column left without room is not shown. The columns before `flexFrom` are
// never cut.
class Table {
public:
  // With colour, headings are bold and a cell given a style (an ANSI
  // sequence) is wrapped in it.
  Table(std::vector<std::string> headings, std::size_t flexFrom, bool color)
      : headings_(std::move(headings)), flexFrom_(flexFrom), color_(color) {}

  // Cells are clean text (displayText); a row short of cells ends in empty
  // ones. styles[i], when not empty, is cell i's.
  void add(std::vector<std::string> cells, std::vector<std::string_view> styles = {});

  // Lines of at most `width` columns (the fixed columns allowing), each
  // ending in a newline, the headings first.
  [[nodiscard]] std::string render(std::size_t width) const;

private:
  struct Row {
    std::vector<std::string> cells;
    std::vector<std::string_view> styles;
  };
  [[nodiscard]] std::vector<std::size_t> columnWidths(std::size_t width) const;
  void shareFlexible(std::vector<std::size_t> &widths, std::size_t room) const;
  [[nodiscard]] std::string line(const Row &row, const std::vector<std::size_t> &widths,
                                 const std::vector<std::size_t> &shown) const;

  std::vector<std::string> headings_;
  std::size_t flexFrom_;
  bool color_;
  std::vector<Row> rows_;
};

} // namespace quarn::reporting
