#include "ci/tables.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quarn::ci {
namespace {

// The text padded on the right with blanks to `width` characters.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = runeCount(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string padded(std::int64_t number, std::size_t width) {
  return padded(fmt::format("{}", number), width);
}

// Longer than max bytes: the first max-1 bytes and "…", even when that
// splits a character.
std::string cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max - 1)) + "…";
}

} // namespace

void printRuns(const std::vector<workflowRun> &runs, std::ostream &out) {
  out << padded("INDEX", 6) << ' ' << padded("STATUS", 12) << ' ' << padded("REF", 14) << ' '
      << padded("EVENT", 10) << ' ' << "TITLE" << '\n';
  out << std::string(90, '-') << '\n';
  for (const workflowRun &run : runs) {
    // Cut first, then clean: a cut inside a character leaves a stray byte,
    // which is cleaned like any other.
    out << padded(run.indexInRepo, 6) << ' ' << padded(displayText(run.status), 12) << ' '
        << padded(displayText(cut(run.prettyRef, 14)), 14) << ' '
        << padded(displayText(run.event), 10) << ' ' << displayText(cut(run.title, 40)) << '\n';
  }
}

void printTaskList(const std::vector<ciTask> &tasks, std::ostream &out) {
  out << padded("TASK_ID", 8) << ' ' << padded("STATUS", 12) << ' ' << "NAME" << '\n';
  out << std::string(60, '-') << '\n';
  for (const ciTask &task : tasks) {
    out << padded(task.id, 8) << ' ' << padded(displayText(task.status), 12) << ' '
        << displayText(task.name) << '\n';
  }
}

void printWorkflows(const std::vector<workflowFile> &files, std::ostream &out) {
  out << padded("FILE", 40) << ' ' << "PATH" << '\n';
  out << std::string(80, '-') << '\n';
  for (const workflowFile &file : files) {
    out << padded(displayText(file.name), 40) << ' ' << displayText(file.path) << '\n';
  }
}

} // namespace quarn::ci
