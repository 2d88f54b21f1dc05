// Writes the manual page of every quarn command into a directory, one
// <name>.1 per command of driver::newRootCommand(), after removing the pages
// an earlier run left there (a command that is gone loses its page). The
// build runs it; it is not installed.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "cli/manpage.hpp"
#include "core/error.hpp"
#include "driver/root.hpp"

namespace {

namespace fs = std::filesystem;
using quarn::fail;
using quarn::Result;

Result<void> removeOldPages(const fs::path &dir) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".1" && !fs::remove(entry.path(), ec) && ec) {
      return fail("removing {}: {}", entry.path().string(), ec.message());
    }
  }
  if (ec) {
    return fail("reading {}: {}", dir.string(), ec.message());
  }
  return {};
}

Result<void> writePages(const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail("creating {}: {}", dir.string(), ec.message());
  }
  if (auto removed = removeOldPages(dir); !removed) {
    return fail(removed.error());
  }
  const auto root = quarn::driver::newRootCommand();
  for (const auto &page : quarn::cli::manPages(*root)) {
    const fs::path file = dir / (page.name + ".1");
    std::ofstream out(file, std::ios::binary);
    out << page.text;
    if (!out.flush()) {
      return fail("writing {}", file.string());
    }
  }
  return {};
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: quarn-gen-manpages <directory>\n";
    return 2;
  }
  if (auto written = writePages(argv[1]); !written) {
    std::cerr << "quarn-gen-manpages: " << written.error().message() << "\n";
    return 1;
  }
  return 0;
}
