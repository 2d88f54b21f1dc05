// `cmake --install` of this build into a temporary prefix: the binary, the
// completion scripts where each shell looks for them, the service files, and
// one manual page per command of the tree that names every flag of its
// command.
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <iostream>

#include <gtest/gtest.h>

#include "cli/manpage.hpp"
#include "config/defaults.hpp"
#include "driver/root.hpp"
#include "proc/process.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves the declaration of environ to the program. It is an array of "NAME=value" strings
// that ends in a null pointer, which the loop below relies on to stop.
extern char **environ;

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Ours without DESTDIR, which would move the installation elsewhere.
std::vector<std::string> environmentWithoutDestdir() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    // The '=' belongs to the match: DESTDIR is dropped even when set to nothing, while a variable
    // whose name merely starts with DESTDIR stays.
    if (!std::string_view(*e).starts_with("DESTDIR=")) {
      env.emplace_back(*e);
    }
  }
  return env;
}

class Install : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so each one installs afresh into its own
  // temporary directory. The two assertions tell a cmake that could not be run from one that ran
  // and failed; the second prints both output streams.
  void SetUp() override {
    prefix_ = dir_.path() / "prefix";
    auto run = proc::runProcess(
        {.argv = {QUARN_CMAKE_COMMAND, "--install", QUARN_BUILD_DIR, "--prefix", prefix_.string()},
         .env = environmentWithoutDestdir()});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->success()) << run->out << run->err;
  }

  // Takes a path below the prefix. The name "prefix" is repeated here because TempDir reads
  // relative to its own directory, so it has to match the one SetUp gives prefix_.
  [[nodiscard]] std::string read(const fs::path &relative) const {
    return dir_.read((fs::path("prefix") / relative).string());
  }

  // Runs the installed quarn; its standard output, or a failure.
  void runInstalled(const std::vector<std::string> &args, std::string &out) const {
    // The full path makes sure the installed binary runs, not some quarn found through PATH. The
    // output comes back through a parameter because ASSERT_TRUE needs a function returning void;
    // after a failure the caller carries on with out unchanged.
    std::vector<std::string> argv = {(prefix_ / "bin" / "quarn").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::runProcess({.argv = argv});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_TRUE(run->success()) << run->err;
    out = run->out;
  }

  testing::TempDir dir_;
  fs::path prefix_;
};

TEST_F(Install, PutsTheBinaryAndEachShellsCompletionWhereItLooks) {
  std::string version;
  runInstalled({"--version"}, version);
  EXPECT_TRUE(version.starts_with("quarn version ")) << version;
  // Compared in both directions: the two devstack binaries must be there when
  // QUARN_INSTALL_DEVSTACK is true and must be absent when it is false.
  EXPECT_EQ(fs::exists(prefix_ / "bin" / "quarn-devstack-relay"), QUARN_INSTALL_DEVSTACK);
  EXPECT_EQ(fs::exists(prefix_ / "bin" / "quarn-devstack-forgejo"), QUARN_INSTALL_DEVSTACK);

  const std::vector<std::pair<std::string, std::string>> completions = {
      {"bash", "share/bash-completion/completions/quarn"},
      {"zsh", "share/zsh/site-functions/_quarn"},
      {"fish", "share/fish/vendor_completions.d/quarn.fish"},
  };
  for (const auto &[shell, file] : completions) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::is_regular_file(prefix_ / file));
    std::string script;
    runInstalled({"completion", shell}, script);
    // The installed script must equal, byte for byte, what the installed binary prints, so a
    // script left over from an older command tree fails.
    EXPECT_EQ(read(file), script);
  }
}

// Walks the tree depth first and puts a command before its children, the root included. The
// pointers are borrowed from the tree, so the root has to outlive the list.
void collectCommands(const cli::Command &command, std::vector<const cli::Command *> &out) {
  out.push_back(&command);
  for (const auto &child : command.commands()) {
    collectCommands(*child, out);
  }
}

// "\fB\-\-dispatcher\-url\fR", as the page writes a flag's name.
std::string flagInRoff(const std::string &name) {
  std::string out = "\\fB";
  for (char c : "--" + name) {
    // Roff may typeset a bare '-' as a typographic hyphen, while "\-" stays a minus sign that can
    // be searched and copied. The two leading dashes are escaped along with those inside the name.
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  }
  return out + "\\fR";
}

TEST_F(Install, WritesAManualPagePerCommandNamingEachOfItsFlags) {
  const auto root = driver::newRootCommand();
  std::vector<const cli::Command *> commands;
  collectCommands(*root, commands);

  const fs::path man1 = prefix_ / "share" / "man" / "man1";
  // Sets, because a directory is listed in no fixed order. Comparing them whole catches a missing
  // page as well as a page that belongs to no command.
  std::set<std::string> want, got;
  for (const auto *command : commands) {
    want.insert(cli::manPageName(*command) + ".1");
  }
  for (const auto &entry : fs::directory_iterator(man1)) {
    got.insert(entry.path().filename().string());
  }
  EXPECT_EQ(got, want);

  for (const auto *command : commands) {
    const std::string file = cli::manPageName(*command) + ".1";
    SCOPED_TRACE(file);
    const std::string page = read(fs::path("share/man/man1") / file);
    EXPECT_NE(page.find(flagInRoff("help")), std::string::npos);
    for (const auto &flag : command->flags()) {
      // The closing "\fR" is part of the search, so a page that names just "--url-file" does not
      // pass for one that names "--url".
      EXPECT_NE(page.find(flagInRoff(flag.name)), std::string::npos) << "--" << flag.name;
    }
    // groff, when there, reads each page without a warning.
    auto lint = proc::runProcess(
        {.argv = {"groff", "-man", "-Tutf8", "-ww", "-z", (man1 / file).string()}});
    // No result means groff could not be run, and the check is left out. Where it runs, -z drops
    // the formatted page and -ww turns on the warnings; they go to standard error and need not
    // change the exit status, hence both checks.
    if (lint) {
      EXPECT_TRUE(lint->success()) << lint->statusText();
      EXPECT_EQ(lint->err, "");
    }
  }
}

// The unit is sound and its sandbox rates "OK" (an exposure of 3.0 at
// most), where systemd-analyze is at hand.
void checkUnitSandbox(const std::string &unitPath, const std::string &unitName) {
  auto verify = proc::runProcess({.argv = {"systemd-analyze", "verify", "--man=no", unitPath}});
  if (!verify) {
    std::cout << "[ SKIPPED  ] the unit checks: no systemd-analyze\n";
    return;
  }
  EXPECT_TRUE(verify->success()) << verify->statusText() << verify->err;
  auto security = proc::runProcess(
      {.argv = {"systemd-analyze", "security", "--offline=true", "--no-pager", unitPath}});
  ASSERT_TRUE(security);
  // The streams are joined so that the rating is found on whichever of them it was printed.
  const std::string rating = security->out + security->err;
  const std::string overall = "Overall exposure level for " + unitName + ": ";
  const auto at = rating.find(overall);
  if (at == std::string::npos) {
    std::cout << "[ SKIPPED  ] this systemd-analyze cannot rate a unit offline\n";
    return;
  }
  // std::stod stops at the first character that is no part of the number, so "2.1 OK" after the
  // colon gives 2.1.
  const double exposure = std::stod(rating.substr(at + overall.size()));
  EXPECT_LE(exposure, 3.0) << rating;
  EXPECT_NE(rating.find(" OK"), std::string::npos) << rating;
}

TEST_F(Install, WritesTheServiceFilesForTheInstalledBinary) {
  const std::string quarn = (prefix_ / "bin" / "quarn").string();
  struct Service {
    std::string name;      // "dispatcher": quarn-dispatcher.service, dispatcher.env, ...
    std::string arguments; // the env file's variable of further flags
    std::vector<std::string> variables; // those the example env file sets
  };
  Service dispatcher{"dispatcher", "QUARN_DISPATCHER_ARGS", {"FORGEJO_TOKEN"}};
  Service relay{"relay", "QUARN_RELAY_ARGS", {"QUARN_KEY_FILE"}};
  // The expected variables come from the settings table itself: a setting added there without a
  // line in the example env file fails this test. Settings of commands other than "relay run" are
  // expected in neither file.
  for (const auto &setting : config::kEnvironmentSettings) {
    // The relay's own settings are in the relay's env file.
    if (setting.command.empty()) dispatcher.variables.emplace_back(setting.variable);
    if (setting.command == "relay run") relay.variables.emplace_back(setting.variable);
  }
  // std::ref keeps the list from copying the two services, so the loop works on the originals.
  for (Service &service : {std::ref(dispatcher), std::ref(relay)}) {
    SCOPED_TRACE(service.name);
    const std::string &name = service.name;
    const std::string unitName = "quarn-" + name + ".service";
    const std::string unit = read("lib/systemd/user/" + unitName);
    // The line breaks at both ends pin the whole line. For the dispatcher it ends in: dispatcher
    // run --state-file "%S/quarn/dispatcher.db" $QUARN_DISPATCHER_ARGS. Without braces systemd
    // splits the variable into words, so it can hold several flags.
    EXPECT_NE(unit.find("\nExecStart=" + quarn + " " + name + " run --state-file \"%S/quarn/" +
                        name + ".db\" $" + service.arguments + "\n"),
              std::string::npos)
        << unit;
    // systemd creates this directory below %S before the start, which is where the --state-file
    // path above points.
    EXPECT_NE(unit.find("\nStateDirectory=quarn\n"), std::string::npos);
    EXPECT_NE(unit.find("\nEnvironmentFile=%h/.config/quarn/" + name + ".env\n"),
              std::string::npos);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);

    const std::string plist = read("share/quarn/launchd/com.zembrook.quarn." + name + ".plist");
    // launchd has no counterpart to EnvironmentFile, so a shell reads the env file and creates the
    // state directory before exec replaces it with quarn. The plist is XML, which is why "&&" is
    // looked for as "&amp;&amp;".
    EXPECT_NE(plist.find(". \"$HOME/.config/quarn/" + name +
                         ".env\"; set +a; state=\"$HOME/Library/Application Support/quarn\"; "
                         "mkdir -p \"$state\" &amp;&amp; exec \"" +
                         quarn + "\" " + name + " run --state-file \"$state/" + name + ".db\" $" +
                         service.arguments + "</string>"),
              std::string::npos)
        << plist;
    // "@system-service" is a set of system calls, not a placeholder.
    EXPECT_FALSE(std::regex_search(unit, std::regex("@[A-Z_]+@")))
        << "a placeholder left in the unit";
    EXPECT_EQ(plist.find('@'), std::string::npos) << "a placeholder left in the plist";

    checkUnitSandbox((prefix_ / "lib/systemd/user" / unitName).string(), unitName);

    const std::string env = read("share/quarn/" + name + ".env.example");
    service.variables.push_back(service.arguments);
    for (const auto &variable : service.variables) {
      // The line break right before the name means that a variable which is merely commented out
      // does not count.
      EXPECT_NE(env.find("\n" + variable + "="), std::string::npos) << variable;
    }
  }
}

} // namespace
} // namespace quarn
