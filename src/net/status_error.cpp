#include "net/status_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::net {
namespace {

constexpr std::size_t kShownBytes = 1024;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

} // namespace

std::string statusErrorText(int status, std::string_view body, std::string_view prefix,
                            BodyShown shown) {
  if (shown == BodyShown::trimmed) body = trimSpace(body);
  if (shown == BodyShown::firstKiB && body.size() > kShownBytes) {
    std::size_t cut = kShownBytes;
    while (cut > 0 && continuationByte(body[cut]))
      --cut;
    return fmt::format("{}HTTP {}: {}... ({} bytes in all)", prefix, status, body.substr(0, cut),
                       body.size());
  }
  return fmt::format("{}HTTP {}: {}", prefix, status, body);
}

} // namespace quarn::net
