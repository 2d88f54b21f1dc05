/*
 * Converts plain help text to roff. roffEscape does the character work that both other functions
 * build on: roffQuoted adds quoting for request arguments, and roffParagraphs sorts lines into
 * blank, indented and plain ones to choose between filled paragraphs and literal blocks.
 */
#include "cli/roff.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace quarn::cli {
namespace {

bool isIndented(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

std::size_t indentOf(std::string_view line) { return line.find_first_not_of(" \t"); }

// The views point into text, which must outlive them. A final newline adds no empty last line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == line.npos; }

// Indented lines from `lines[i]` on, written as one block shown as written.
std::string literalBlock(const std::vector<std::string_view> &lines, std::size_t &i) {
  // The first pass finds the block's end and its smallest indent. With indents of 4 and 6 the
  // second pass cuts 4 from each line, leaving 2 on the deeper one. A tab counts as one character.
  std::size_t end = i;
  std::size_t indent = std::string_view::npos;
  while (end < lines.size() && isIndented(lines[end]) && !isBlank(lines[end])) {
    indent = std::min(indent, indentOf(lines[end]));
    ++end;
  }
  std::string out = ".RS 4\n.nf\n";
  for (; i < end; ++i) {
    out += roffEscape(lines[i].substr(indent)) + "\n";
  }
  // Steps back to the block's last line because the caller's loop increments i. The caller enters
  // only on an indented, non-blank line, so at least one line was consumed.
  --i;
  return out + ".fi\n.RE\n";
}

} // namespace

std::string roffEscape(std::string_view text) {
  std::string out;
  if (!text.empty() && (text.front() == '.' || text.front() == '\'')) {
    out += "\\&";
  }
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const auto decoded = decodeRune(text, i);
      out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(decoded.rune));
      // Skips the whole sequence, so a multi-byte character gives one escape: "é" becomes
      // \[u00E9].
      i += decoded.size;
      continue;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::string roffQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : roffEscape(text)) {
    // Quotes are replaced after escaping; the other order would escape the backslash of "\(dq".
    out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  }
  return out + "\"";
}

std::string roffParagraphs(std::string_view text) {
  const auto lines = splitLines(text);
  std::string out;
  bool inParagraph = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isBlank(lines[i])) {
      inParagraph = false;
      continue;
    }
    if (isIndented(lines[i])) {
      // A block directly under paragraph text stays attached to it; otherwise it opens its own
      // paragraph.
      if (!inParagraph) {
        out += ".PP\n";
      }
      out += literalBlock(lines, i);
      inParagraph = false;
      continue;
    }
    if (!inParagraph) {
      out += ".PP\n";
      inParagraph = true;
    }
    out += roffEscape(lines[i]) + "\n";
  }
  return out;
}

} // namespace quarn::cli
