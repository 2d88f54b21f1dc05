// /claude commands in comments: the intent is always a piece of the comment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view comment(reinterpret_cast<const char *>(data), size);
  const auto command = quarn::dispatcher::parseClaudeCommand(comment);
  if (!command.found && (command.stop || !command.intent.empty())) std::abort();
  if (command.stop && !command.intent.empty()) std::abort();
  if (comment.find(command.intent) == std::string_view::npos) std::abort();
  return 0;
}
