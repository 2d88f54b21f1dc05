/*
 * Turns YAML text into a list of logins and, separately, cuts the host name out of a URL.
 * parseTeaConfig loads the text and readTeaConfig checks its shape from the root down; one
 * malformed login refuses the whole file, not just that entry. urlHostName works on views of its
 * input and strips the parts in a fixed order, since each cut relies on the earlier ones.
 */
#include "forgejo/tea_config.hpp"

#include <set>

#include <yaml-cpp/yaml.h>

namespace quarn::forgejo {
namespace {

// A scalar as text, null as "", anything else refused.
std::optional<std::string> scalarText(const YAML::Node &node) {
  // A missing key gives an undefined node, which must be ruled out before its type is asked for.
  if (!node.IsDefined() || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

// A key given twice in one mapping makes the file invalid YAML; the reader
// would otherwise keep the first value silently.
bool hasDuplicateKeys(const YAML::Node &map) {
  std::set<std::string> keys;
  for (const auto &entry : map) {
    if (entry.first.IsScalar() && !keys.insert(entry.first.Scalar()).second) return true;
  }
  return false;
}

std::optional<teaConfig> readTeaConfig(const YAML::Node &root) {
  teaConfig config;
  if (root.IsNull()) return config;
  if (!root.IsMap() || hasDuplicateKeys(root)) return std::nullopt;
  const YAML::Node logins = root["logins"];
  if (!logins.IsDefined() || logins.IsNull()) return config;
  if (!logins.IsSequence()) return std::nullopt;
  for (const YAML::Node &entry : logins) {
    if (entry.IsNull()) {
      // An empty list item still counts as a login, with both texts empty.
      config.logins.emplace_back();
      continue;
    }
    if (!entry.IsMap() || hasDuplicateKeys(entry)) return std::nullopt;
    auto url = scalarText(entry["url"]);
    auto token = scalarText(entry["token"]);
    if (!url || !token) return std::nullopt;
    config.logins.push_back({std::move(*url), std::move(*token)});
  }
  return config;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a leading "scheme:", or 0 when the text has none.
std::size_t schemeLength(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i + 1;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  // Empty text passes, so a URL may end in a bare colon, as in "//host:".
  return true;
}

} // namespace

std::optional<teaConfig> parseTeaConfig(std::string_view text) {
  try {
    // Load throws on malformed YAML; the try also covers the node reads in readTeaConfig.
    const YAML::Node root = YAML::Load(std::string(text));
    return readTeaConfig(root);
  } catch (const YAML::Exception &) {
    return std::nullopt;
  }
}

std::optional<std::string> urlHostName(std::string_view url) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get refused as
  // control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  std::string_view rest = url.substr(0, url.find('#'));
  rest.remove_prefix(schemeLength(rest));
  // "git.example.com:3000" ends here: its first 16 characters read as a scheme, and "3000" has no
  // "//".
  if (!rest.starts_with("//")) return std::string();
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // The path and query are already gone, so an '@' in them does not count. The last one ends the
  // user info: "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:3000" close is 4 and after is ":3000"; only nothing or a colon with digits may
    // follow the bracket.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(authority.substr(colon + 1))) return std::nullopt;
    host = authority.substr(0, colon);
  }
  if (host.find_first_of(" <>\"{}|\\^`") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

} // namespace quarn::forgejo
