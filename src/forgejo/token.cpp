#include "forgejo/token.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "forgejo/tea_config.hpp"

namespace quarn::forgejo {
namespace {

std::optional<std::string> environmentValue(std::string_view name) {
  const char *value = std::getenv(std::string(name).c_str());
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

// The whole file when it is a regular file of at most maxBytes. Opened
// without waiting, so a FIFO cannot hang the lookup; read to at most one
// byte past the limit, so a file that grows meanwhile (or /dev/zero behind
// a link) cannot fill memory.
std::optional<std::string> readSmallFile(const std::string &path, std::size_t maxBytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) <= maxBytes) {
    text.emplace();
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text->size() + static_cast<std::size_t>(n) > maxBytes) {
        if (n != 0) text.reset();
        break;
      }
      text->append(buffer, static_cast<std::size_t>(n));
    }
  }
  return text;
}

} // namespace

void keepTokenOutOfCoreDumps() {
  // Lowering the soft limit is always allowed; the hard one stays as it is.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur != 0) {
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
#if defined(__linux__)
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

TokenEnvironment processTokenEnvironment() {
  return {environmentValue(kTokenVariable), environmentValue("HOME"),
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

TeaTokenSearch searchTeaConfig(std::string_view host, const TokenEnvironment &env) {
  TeaTokenSearch search;
  // "git.example.com:3000/forgejo" names the host git.example.com.
  const std::string_view bareHost = host.substr(0, host.find_first_of(":/"));
  for (const std::string &file : teaConfigCandidates(env)) {
    const auto text = readSmallFile(file, kMaxTeaConfigBytes);
    if (!text) continue;
    const auto config = parseTeaConfig(*text);
    if (!config) continue;
    for (const teaLogin &login : config->logins) {
      const auto loginHost = urlHostName(login.url);
      if (!loginHost) continue;
      if (*loginHost == host) {
        search.file = file;
        search.token = login.token;
        return search;
      }
      if (!loginHost->empty() && (equalFold(*loginHost, host) || equalFold(*loginHost, bareHost)))
        search.nearMisses.push_back(login.url + " in " + file);
    }
  }
  return search;
}

std::string tokenFromTeaConfig(std::string_view host, const TokenEnvironment &env) {
  return searchTeaConfig(host, env).token;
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
  auto token = resolveToken(host, processTokenEnvironment());
  if (token) keepTokenOutOfCoreDumps();
  return token;
}

} // namespace quarn::forgejo
