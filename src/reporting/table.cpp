/*
 * Lays out rows of text as aligned terminal lines and returns them as one string. Rows gather in
 * the table through add; render then derives one set of column widths from the headings and all
 * rows, and passes headings and rows alike through the same line routine. The widths must come
 * first, because cutting and padding both rely on them.
 */
#include "reporting/table.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace quarn::reporting {

std::string cutToCharacters(std::string_view text, std::size_t max) {
  if (runeCount(text) <= max) return std::string(text);
  if (max == 0) return {};
  std::size_t i = 0;
  // Stops at max-1 characters to leave room for the ellipsis: with max 4, "abcdef" becomes "abc…".
  // i is a byte offset moved by whole characters, so the cut does not split one.
  for (std::size_t kept = 0; kept + 1 < max && i < text.size(); ++kept)
    i += decodeRune(text, i).size;
  std::string out(text.substr(0, i));
  out += "…";
  return out;
}
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

} // namespace

void Table::add(std::vector<std::string> cells, std::vector<std::string_view> styles) {
  // Extra cells are dropped too, so every row can be indexed by heading. The styles are views:
  // their text must outlive the table's last render.
  cells.resize(headings_.size());
  styles.resize(headings_.size());
  rows_.push_back({std::move(cells), std::move(styles)});
}

std::string Table::render(std::size_t width) const {
  const std::vector<std::size_t> widths = columnWidths(width);
  // The columns shown: the fixed ones and the flexible ones given room.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < headings_.size(); ++i) {
    if (i < flexFrom_ || widths[i] > 0) shown.push_back(i);
  }
  std::string out =
      line({headings_, std::vector<std::string_view>(headings_.size(), kBold)}, widths, shown);
  for (const Row &row : rows_)
    out += line(row, widths, shown);
  return out;
}

// What each column gets: its widest cell, the flexible ones cut down to
// their share of the room.
std::vector<std::size_t> Table::columnWidths(std::size_t width) const {
  std::vector<std::size_t> widths(headings_.size(), 0);
  for (std::size_t i = 0; i < headings_.size(); ++i) {
    widths[i] = runeCount(headings_[i]);
    for (const Row &row : rows_)
      widths[i] = std::max(widths[i], runeCount(row.cells[i]));
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < std::min(flexFrom_, widths.size()); ++i)
    used += widths[i] + 2;
  // Each fixed column also costs its two blanks: with width 80 and fixed columns of 6 and 10, 60
  // are left. The test keeps the unsigned subtraction from wrapping.
  shareFlexible(widths, width > used ? width - used : 0);
  return widths;
}

// Gives the flexible columns at most `room` columns in all, two of them
// between each pair: widths holds what each needs and gets what each has.
void Table::shareFlexible(std::vector<std::size_t> &widths, std::size_t room) const {
  std::vector<std::size_t> open;
  for (std::size_t i = flexFrom_; i < widths.size(); ++i)
    open.push_back(i);
  if (open.empty()) return;
  std::size_t budget = room > 2 * (open.size() - 1) ? room - 2 * (open.size() - 1) : 0;
  bool settled = true;
  // A column that needs less than its share frees room for the others, so passes repeat until none
  // settles. Needs of 5, 20 and 30 in a room of 34 leave a budget of 30 and a share of 10; the 5
  // settles, and the other two split 25.
  while (!open.empty() && settled) {
    settled = false;
    const std::size_t share = budget / open.size();
    for (auto it = open.begin(); it != open.end();) {
      if (widths[*it] <= share) {
        budget -= widths[*it];
        it = open.erase(it);
        settled = true;
      } else {
        ++it;
      }
    }
  }
  if (open.empty()) return;
  const std::size_t share = budget / open.size();
  for (const std::size_t i : open)
    widths[i] = share;
  // The last open column takes the remainder of the division: 25 over two gives 12 and 13.
  widths[open.back()] += budget - share * open.size();
}

std::string Table::line(const Row &row, const std::vector<std::size_t> &widths,
                        const std::vector<std::size_t> &shown) const {
  std::string text;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const std::size_t i = shown[k];
    const std::string cell =
        i >= flexFrom_ ? cutToCharacters(row.cells[i], widths[i]) : row.cells[i];
    if (color_ && !row.styles[i].empty()) {
      text += std::string(row.styles[i]) + cell + std::string(kReset);
    } else {
      text += cell;
    }
    // Counts the cell, not the styled text, as escape sequences take no space on screen. No cell
    // is wider than its column here, so the subtraction cannot wrap.
    if (k + 1 < shown.size()) text.append(widths[i] + 2 - runeCount(cell), ' ');
  }
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text + '\n';
}

} // namespace quarn::reporting
