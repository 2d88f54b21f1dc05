// Sets or clears environment variables for one test and restores them.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::testing {

// Keeps a log of earlier values, one entry per set() or unset(), and plays it back on destruction.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;
  ~ScopedEnv() {
    // Newest first, so the oldest entry wins when a name was changed twice: from A to B to C, the
    // log holds A, B and the undo applies B, then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      apply(it->first, it->second);
  }

  void set(const std::string &name, const std::string &value) {
    remember(name);
    apply(name, value);
  }
  void unset(const std::string &name) {
    remember(name);
    apply(name, std::nullopt);
  }

private:
  void remember(const std::string &name) {
    // The text is copied at once, since a later setenv may invalidate this pointer; null is kept
    // as "was not set".
    const char *v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  static void apply(const std::string &name, const std::optional<std::string> &value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace quarn::testing
