/*
 * Copies the current environment without proxy and QUARN_ settings and sets PWD to the given
 * directory.
 */
#include "support/child_env.hpp"

#include <string_view>

#include <unistd.h> // declares environ on Linux; macOS needs the line below

extern char **environ;

namespace quarn::testing {

std::vector<std::string> childEnvironment(const std::string &cwd) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' counts as all name, because substr accepts npos as a length.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "PWD" || name == "http_proxy" || name == "https_proxy" || name == "HTTP_PROXY" ||
        name == "HTTPS_PROXY" || name == "ALL_PROXY" || name == "all_proxy" ||
        name.starts_with("QUARN_")) {
      continue;
    }
    env.emplace_back(entry);
  }
  // The inherited PWD was dropped above, so this is the one entry of that name.
  env.push_back("PWD=" + cwd);
  return env;
}

} // namespace quarn::testing
