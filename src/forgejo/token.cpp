#include "forgejo/token.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "forgejo/tea_config.hpp"

namespace quarn::forgejo {
namespace {

std::optional<std::string> environmentValue(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "/home/ada/" and "/home/ada" name the same directory; "/" becomes "" so
// that appending "/.config" gives "/.config".
std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return path;
}

std::optional<std::string> readWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

} // namespace

TokenEnvironment processTokenEnvironment() {
  return {environmentValue("FORGEJO_TOKEN"), environmentValue("HOME"),
          environmentValue("XDG_CONFIG_HOME")};
}

std::vector<std::string> teaConfigCandidates(const TokenEnvironment &env) {
  std::vector<std::string> files;
  const bool haveHome = env.home && !env.home->empty();
  const std::string defaultConfigHome =
      haveHome ? withoutTrailingSlashes(*env.home) + "/.config" : "";
  // tea honours XDG_CONFIG_HOME only when it is an absolute path.
  if (env.xdgConfigHome && env.xdgConfigHome->starts_with('/')) {
    const std::string xdg = withoutTrailingSlashes(*env.xdgConfigHome);
    if (xdg != defaultConfigHome) files.push_back(xdg + "/tea/config.yml");
  }
  if (haveHome) {
    const std::string home = withoutTrailingSlashes(*env.home);
    files.push_back(home + "/.config/tea/config.yml");
    files.push_back(home + "/Library/Application Support/tea/config.yml");
  }
  return files;
}

std::string tokenFromTeaConfig(std::string_view host, const TokenEnvironment &env) {
  for (const std::string &file : teaConfigCandidates(env)) {
    const auto text = readWholeFile(file);
    if (!text) continue;
    const auto config = parseTeaConfig(*text);
    if (!config) continue;
    for (const teaLogin &login : config->Logins) {
      const auto loginHost = urlHostName(login.URL);
      if (loginHost && *loginHost == host) return login.Token;
    }
  }
  return {};
}

std::string tokenFromTeaConfig(std::string_view host) {
  return tokenFromTeaConfig(host, processTokenEnvironment());
}

Result<std::string> resolveToken(std::string_view host, const TokenEnvironment &env) {
  if (env.forgejoToken && !env.forgejoToken->empty()) return *env.forgejoToken;
  std::string token = tokenFromTeaConfig(host, env);
  if (!token.empty()) return token;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveToken(std::string_view host) {
  return resolveToken(host, processTokenEnvironment());
}

} // namespace quarn::forgejo
