// The env files shipped in packaging/ are read top to bottom (systemd's
// EnvironmentFile=, /bin/sh for launchd): a variable set twice takes its
// last value, so a second, empty line silently undoes the first. Each
// variable appears once.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "driver/root.hpp"

namespace quarn {
namespace {

// The names of the NAME=value lines, in order, repeats included.
std::vector<std::string> variablesOf(const std::string &text) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] == '#') continue;
    if (line.compare(at, 7, "export ") == 0) at = line.find_first_not_of(" \t", at + 7);
    const std::size_t eq = line.find('=', at);
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(at, eq - at);
    if (name.empty() || name.find_first_of(" \t\"'") != std::string::npos) continue;
    names.push_back(name);
  }
  return names;
}

// The names of the NAME=value lines set more than once, in order of their
// second line.
std::vector<std::string> repeatedVariables(const std::string &text) {
  std::map<std::string, int> seen;
  std::vector<std::string> repeated;
  for (const std::string &name : variablesOf(text)) {
    if (++seen[name] == 2) repeated.push_back(name);
  }
  return repeated;
}

std::string readShipped(const std::filesystem::path &relative) {
  std::ifstream in(std::filesystem::path(QUARN_SOURCE_DIR) / "packaging" / relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EnvFile, RepeatedVariablesAreFound) {
  EXPECT_EQ(repeatedVariables("# A=1\nA=1\nB=\n  A=\n"), std::vector<std::string>{"A"});
  EXPECT_EQ(repeatedVariables("export A=1\nA=2\nB=\"x=y\"\nB=\n"),
            (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(repeatedVariables("A=1\n# A=2\nAB=3\nC=\"A=4\"\n"), std::vector<std::string>{});
}

// Every shipped env file (a name with ".env" in it) sets each variable once.
TEST(EnvFile, ShippedEnvFilesSetEachVariableOnce) {
  const std::filesystem::path packaging = std::filesystem::path(QUARN_SOURCE_DIR) / "packaging";
  int files = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(packaging)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename().string().find(".env") == std::string::npos) continue;
    ++files;
    const auto relative = std::filesystem::relative(entry.path(), packaging);
    EXPECT_EQ(repeatedVariables(readShipped(relative)), std::vector<std::string>{}) << relative;
  }
  EXPECT_GT(files, 0) << "no env file under " << packaging;
}

// The relay's env file sets what `relay run` reads, by the names the
// command reads them by, and the command's further flags: a name mistyped
// there would be silently ignored.
TEST(EnvFile, TheRelaysSetsTheVariablesRelayRunReads) {
  const auto root = driver::newRootCommand();
  const cli::Command *run = root->findCommand("relay")->findCommand("run");
  ASSERT_NE(run, nullptr);
  std::set<std::string> reads = {"QUARN_RELAY_ARGS"};
  for (const cli::Flag &flag : run->flags()) {
    if (!flag.envVar.empty()) reads.insert(flag.envVar);
  }
  const auto names = variablesOf(readShipped("relay.env.example"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), reads);
}

} // namespace
} // namespace quarn
