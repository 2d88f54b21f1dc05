#include "net/status_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::net {

std::string statusErrorText(int status, std::string_view body, std::string_view prefix,
                            BodyShown shown) {
  if (shown == BodyShown::trimmed) body = trimSpace(body);
  return fmt::format("{}HTTP {}: {}", prefix, status, body);
}

} // namespace quarn::net
