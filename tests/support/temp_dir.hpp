// A fresh directory per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::testing {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  // Writes a file below the directory (creating parents) and returns its path.
  std::filesystem::path write(const std::string &relative, const std::string &content) const;
  [[nodiscard]] std::string read(const std::string &relative) const;

private:
  std::filesystem::path path_;
};

} // namespace quarn::testing
