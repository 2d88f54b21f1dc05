/*
 * Turns a status snapshot into text for a terminal: a table of slots, a blank line, then a table
 * of queued work or a sentence saying there is none. renderStatus fills a Table row by row, and
 * Table::render then measures the columns in runes, splits what is left of the width among the
 * flexible ones and writes the lines. Nothing is laid out until the rows are all in, because a
 * column's width depends on its longest cell.
 */
#include "dispatcher/status_view.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quarn::dispatcher {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// The views point at string literals, so a Row can keep them without owning the text. A state
// other than busy or down is shown in green.
std::string_view stateColor(std::string_view state) {
  if (state == "busy") return "\x1b[33m";
  if (state == "down") return "\x1b[31m";
  return "\x1b[32m";
}

// A table whose columns from `flexFrom` on share what is left of the width:
// each takes what it needs while that fits its share, the rest is split
// evenly, and a column left without room is not shown.
class Table {
public:
  Table(std::vector<std::string> headings, std::size_t flexFrom, bool color)
      : headings_(std::move(headings)), flexFrom_(flexFrom), color_(color) {}

  // Cells are clean text; colors[i], when not empty, wraps cell i.
  void add(std::vector<std::string> cells, std::vector<std::string_view> colors = {}) {
    // A shorter colour list is padded with empty views, so render can read colors[i] for each
    // cell.
    colors.resize(cells.size());
    rows_.push_back({std::move(cells), std::move(colors)});
  }

  // Each row needs a cell per heading, since cells are read by heading index without a bounds
  // check. Fixed columns are never cut: when they alone fill or exceed the width, the flexible
  // columns are left out and lines may run past it.
  [[nodiscard]] std::string render(std::size_t width) const {
    const std::size_t columns = headings_.size();
    std::vector<std::size_t> widths(columns, 0);
    for (std::size_t i = 0; i < columns; ++i) {
      widths[i] = runeCount(headings_[i]);
      for (const Row &row : rows_)
        widths[i] = std::max(widths[i], runeCount(row.cells[i]));
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < flexFrom_; ++i)
      used += widths[i] + 2;
    // The sizes are unsigned, so a width below used must become 0 rather than wrap to a huge room.
    shareFlexible(widths, width > used ? width - used : 0);
    // The columns shown: the fixed ones and the flexible ones given room.
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < columns; ++i) {
      if (i < flexFrom_ || widths[i] > 0) shown.push_back(i);
    }

    std::string out;
    auto line = [&](const std::vector<std::string> &cells,
                    const std::vector<std::string_view> &colors) {
      std::string text;
      for (std::size_t k = 0; k < shown.size(); ++k) {
        const std::size_t i = shown[k];
        const bool isLast = k + 1 == shown.size();
        const std::string cell = i >= flexFrom_ ? cutRunes(cells[i], widths[i]) : cells[i];
        if (!colors[i].empty() && color_) {
          text += std::string(colors[i]) + cell + std::string(kReset);
        } else {
          text += cell;
        }
        // The padding is counted from the cell, not from text, so the invisible colour codes take
        // no width. A cell has at most widths[i] runes here, which keeps the subtraction from
        // wrapping.
        if (!isLast) text.append(widths[i] + 2 - runeCount(cell), ' ');
      }
      // Empty cells at the end of a row would otherwise leave the padding of the columns before
      // them.
      while (!text.empty() && text.back() == ' ')
        text.pop_back();
      out += text + '\n';
    };
    line(headings_, std::vector<std::string_view>(columns, kBold));
    for (const Row &row : rows_)
      line(row.cells, row.colors);
    return out;
  }

  // At most max characters: longer text keeps max-1 of them and "…".
  static std::string cutRunes(std::string_view text, std::size_t max) {
    if (runeCount(text) <= max) return std::string(text);
    if (max == 0) return {};
    std::string out;
    std::size_t i = 0;
    // Advances by whole runes, so no multi-byte character is split: with max 5, "abcdefg" becomes
    // "abcd…".
    for (std::size_t kept = 0; kept + 1 < max && i < text.size(); ++kept)
      i += decodeRune(text, i).size;
    out.append(text.substr(0, i));
    out += "…";
    return out;
  }

private:
  // Gives the flexible columns at most `room` runes in all, two of them
  // between each pair: widths holds what each needs and gets what each has.
  void shareFlexible(std::vector<std::size_t> &widths, std::size_t room) const {
    std::vector<std::size_t> open;
    for (std::size_t i = flexFrom_; i < widths.size(); ++i)
      open.push_back(i);
    if (open.empty()) return;
    // The gaps come off first: two flexible columns have one gap, so a room of 60 leaves a budget
    // of 58.
    std::size_t budget = room > 2 * (open.size() - 1) ? room - 2 * (open.size() - 1) : 0;
    bool settled = true;
    // Columns that fit the even share keep what they need, which raises the share for the others,
    // so the pass repeats until none fits. With needs of 10 and 80 and a budget of 58 the share is
    // 29: the first takes 10, and the second is then cut to the remaining 48.
    while (!open.empty() && settled) {
      settled = false;
      const std::size_t share = budget / open.size();
      for (auto it = open.begin(); it != open.end();) {
        if (widths[*it] <= share) {
          // The share stays fixed during a pass, so the columns together take at most the budget
          // and it cannot wrap.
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
    // The remainder of the division goes to the last open column: 59 over two gives 29 and 30.
    widths[open.back()] += budget - share * open.size();
  }

  struct Row {
    std::vector<std::string> cells;
    std::vector<std::string_view> colors;
  };
  std::vector<std::string> headings_;
  std::size_t flexFrom_;
  bool color_;
  std::vector<Row> rows_;
};

// A login is short; anything longer is cut rather than widen the table.
std::string userText(std::string_view user) { return Table::cutRunes(displayText(user), 24); }

std::string issueText(std::int64_t issue) { return fmt::format("#{}", issue); }

std::string ageSince(WallClock::time_point then, WallClock::time_point now) {
  return formatAge(std::chrono::floor<std::chrono::seconds>(now - then));
}

} // namespace

// Rounds down to whole units: 3599 seconds give 59m and 90000 give 1d. A start time ahead of now
// counts as 0s.
std::string formatAge(std::chrono::seconds age) {
  const std::int64_t s = std::max<std::int64_t>(0, age.count());
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  if (s < 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

std::string renderStatus(const StatusSnapshot &status, const StatusViewOptions &options) {
  // TITLE and INTENT, from index 5 on, are the flexible columns; in the queue table only INTENT
  // is.
  Table slots({"SLOT", "STATE", "ISSUE", "SINCE", "USER", "TITLE", "INTENT"}, 5, options.color);
  for (const SlotStatus &slot : status.slots) {
    const std::string_view state = slotStateName(slot);
    if (slot.assignment) {
      const SlotAssignment &a = *slot.assignment;
      slots.add({displayText(slot.name), std::string(state), issueText(a.issue),
                 ageSince(a.assignedAt, status.now), userText(a.user), displayText(a.title),
                 displayText(a.intent)},
                {{}, stateColor(state)});
    } else {
      slots.add({displayText(slot.name), std::string(state), "-", "-", "-", "", ""},
                {{}, stateColor(state)});
    }
  }
  std::string out = slots.render(options.width);
  out += '\n';
  if (status.queue.empty()) return out + "No queued requests.\n";
  Table queue({"#", "ISSUE", "WAITING", "USER", "INTENT"}, 4, options.color);
  std::size_t position = 0;
  for (const queuedWork &work : status.queue) {
    queue.add({fmt::format("{}", ++position), issueText(work.evt.issue),
               ageSince(work.queuedAt, status.now), userText(work.evt.user),
               displayText(work.intent)});
  }
  return out + queue.render(options.width);
}

} // namespace quarn::dispatcher
