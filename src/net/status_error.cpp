#include "net/status_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::net {
namespace {

constexpr std::size_t kShownBytes = 1024;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The body as a terminal may show it: line feeds and tabs stay, every other
// control character (a carriage return, an escape sequence's ESC) and each
// invalid UTF-8 byte becomes U+FFFD, as in displayText.
std::string shownText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const auto end = body.find_first_of("\n\t");
    out += displayText(body.substr(0, end));
    if (end == std::string_view::npos) break;
    out += body[end];
    body.remove_prefix(end + 1);
  }
  return out;
}

} // namespace

std::string statusErrorText(int status, std::string_view body, std::string_view prefix,
                            BodyShown shown) {
  if (shown == BodyShown::trimmed) body = trimSpace(body);
  if (shown == BodyShown::firstKiB && body.size() > kShownBytes) {
    std::size_t cut = kShownBytes;
    while (cut > 0 && continuationByte(body[cut]))
      --cut;
    return fmt::format("{}HTTP {}: {}... ({} bytes in all)", prefix, status,
                       shownText(body.substr(0, cut)), body.size());
  }
  return fmt::format("{}HTTP {}: {}", prefix, status, shownText(body));
}

} // namespace quarn::net
