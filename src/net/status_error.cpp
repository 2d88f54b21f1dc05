#include "net/status_error.hpp"

#include <fmt/format.h>

namespace quarn::net {
namespace {

std::string_view trimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

} // namespace

std::string statusErrorText(int status, std::string_view body, std::string_view prefix,
                            BodyShown shown) {
  if (shown == BodyShown::trimmed) body = trimWhiteSpace(body);
  return fmt::format("{}HTTP {}: {}", prefix, status, body);
}

} // namespace quarn::net
