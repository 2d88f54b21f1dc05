// Reading the tea client's config.yml: only `logins`, and in each login only
// `url` and `token`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::forgejo {

struct teaLogin {
  std::string url;
  std::string token;
};

struct teaConfig {
  std::vector<teaLogin> logins;
};

// The logins of a config file, or std::nullopt when the text is not a config
// file: not YAML, a root that is not a mapping, `logins` that is not a list,
// a login that is not a mapping, or a `url`/`token` that is not a scalar.
// A key without a value reads as "".
[[nodiscard]] std::optional<teaConfig> parseTeaConfig(std::string_view text);

// The host name of an absolute URL: its host without user info, port or the
// brackets of an IPv6 literal ("https://[::1]:3000/x" gives "::1").
// std::nullopt when the text does not parse as a URL; "" for a URL without
// a host ("git.example.com" is a relative path, not a host).
[[nodiscard]] std::optional<std::string> urlHostName(std::string_view url);

} // namespace quarn::forgejo
