// Finding the developer's Forgejo API token: FORGEJO_TOKEN first, then the
// tea client's configuration file. Used by the ci commands and by the
// dispatcher.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn::forgejo {

// The variable that holds a token; children we start never see it.
inline constexpr std::string_view kTokenVariable = "FORGEJO_TOKEN";

// Tea files larger than this are skipped like unreadable ones.
inline constexpr std::size_t kMaxTeaConfigBytes = 1024 * 1024;

// What the lookup reads from the process: passed in so tests can vary it.
// An unset variable is std::nullopt.
struct TokenEnvironment {
  std::optional<std::string> forgejoToken;  // FORGEJO_TOKEN
  std::optional<std::string> home;          // HOME
  std::optional<std::string> xdgConfigHome; // XDG_CONFIG_HOME
};

// The values of this process.
[[nodiscard]] TokenEnvironment processTokenEnvironment();

// For a process that holds a token from now on: no core file, which would
// keep the token on disk (the soft RLIMIT_CORE becomes 0, inherited by
// children too), and on Linux not dumpable, so that the user's other
// unprivileged processes cannot read its memory through /proc or attach to
// it. Cheap enough to call before each use of a token.
void keepTokenOutOfCoreDumps();

// The tea config files to try, in order: $XDG_CONFIG_HOME/tea/config.yml
// (when it is an absolute directory other than <home>/.config), then
// <home>/.config/tea/config.yml and
// <home>/Library/Application Support/tea/config.yml.
[[nodiscard]] std::vector<std::string> teaConfigCandidates(const TokenEnvironment &env);

// The token of the first tea login whose URL's host name equals host byte
// for byte, or "" when none matches. Unreadable or malformed files, files
// that are not regular files or hold more than kMaxTeaConfigBytes, and
// unparsable login URLs are skipped; the first matching login decides even
// when its token is empty.
[[nodiscard]] std::string tokenFromTeaConfig(std::string_view host, const TokenEnvironment &env);
[[nodiscard]] std::string tokenFromTeaConfig(std::string_view host);

// The same search, telling where the token came from and which logins
// almost matched: for a person looking for the reason there is no token.
struct TeaTokenSearch {
  std::optional<std::string> file{}; // the file of the login that matched
  std::string token{};               // that login's token
  // Logins that the host would match if it lost its port or path, or had
  // the letter case of the login: "<url> in <file>".
  std::vector<std::string> nearMisses{};
};
[[nodiscard]] TeaTokenSearch searchTeaConfig(std::string_view host, const TokenEnvironment &env);

// A non-empty FORGEJO_TOKEN, else the tea token for host, else the error
// "no token found; set FORGEJO_TOKEN or configure tea".
[[nodiscard]] Result<std::string> resolveToken(std::string_view host, const TokenEnvironment &env);
// The same for this process; once it has a token, keepTokenOutOfCoreDumps.
[[nodiscard]] Result<std::string> resolveToken(std::string_view host);

} // namespace quarn::forgejo
