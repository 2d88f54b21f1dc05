// Reading /claude commands out of comments.
#pragma once

#include <string>
#include <string_view>

namespace quarn::dispatcher {

struct ClaudeCommand {
  std::string intent; // may be empty for a request; empty for a stop
  bool stop = false;
  bool found = false;
};

// The first "/claude" in the comment, in any letter case, and the text after
// it: trimmed of white space, then cut at its first line feed and trimmed
// again (so a "/claude" that ends its line takes the next non-blank line).
// "stop" or "cancel", in any letter case, is a stop.
[[nodiscard]] ClaudeCommand parseClaudeCommand(std::string_view comment);

// The intent a request comment hands a slot: its command's text, or "(no
// specific instructions)" when that is empty; "" when the comment holds no
// request (no /claude, or a stop).
[[nodiscard]] std::string requestIntent(std::string_view comment);

} // namespace quarn::dispatcher
