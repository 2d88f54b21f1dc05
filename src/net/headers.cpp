/*
 * Searches a header list front to back, so the earliest of repeated names wins.
 */
#include "net/headers.hpp"

#include "core/text.hpp"

namespace quarn::net {

std::optional<std::string> findHeader(const Headers &headers, std::string_view name) {
  for (const auto &[key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

} // namespace quarn::net
