/*
 * Checks the completion scripts generated from the program's real command tree, mostly by running
 * them in the shells themselves. The bash, zsh and fish runs write the script to a temporary
 * directory, hand the shell a partly typed command line and compare the candidates it prints.
 * Because driver::newRootCommand supplies the tree, adding a command or flag there can change the
 * expected lists. Fish and PowerShell also have checks on the script text that need no shell
 * installed.
 */
#include "cli/completion.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "driver/root.hpp"
#include "proc/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tools.hpp"

namespace quarn::cli {
namespace {

// The name is pasted into the shell command unquoted, so it has to be a plain program name. If sh
// itself cannot be started, the program counts as absent.
bool haveProgram(const std::string &name) {
  auto r = proc::runProcess({.argv = {"sh", "-c", "command -v " + name}});
  return r && r->success();
}

// Sources the script in bash, fills COMP_WORDS/COMP_CWORD with the words
// (the last is the one being completed) and prints COMPREPLY, one per line.
std::string completeInBash(const std::string &scriptPath, const std::vector<std::string> &words) {
  // After -c and its code come $0 ("bash"), $1 (the completion file) and then the words. The shift
  // removes the file, so for quarn ag two words are left and COMP_CWORD is 1. With no candidates
  // printf still runs its format once, which is why an empty COMPREPLY reads as a single newline
  // in the tests.
  std::string setup = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                      "_quarn; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> argv = {"bash", "--norc", "--noprofile", "-c",
                                   setup,  "bash",   scriptPath};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = proc::runProcess({.argv = argv});
  if (!r || !r->success()) {
    // Returned as text so that the caller's comparison fails and shows the reason.
    return "<failed: " + (r ? r->err : r.error().message()) + ">";
  }
  return r->out;
}

TEST(Completion, BashScriptCompletesCommandsAndFlags) {
  if (!haveProgram("bash")) {
    QUARN_SKIP_WITHOUT_TOOL("bash is not installed");
  }
  quarn::testing::TempDir dir;
  auto root = driver::newRootCommand();
  const auto script = dir.write("quarn.bash", completionScript(*root, Shell::bash));

  // The words before the last choose the command, but flag values must not: in the case with
  // --slot run, the second run is a value and the path stays quarn dispatcher run. -h is offered
  // for - but not for --, which it does not begin with.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"quarn", "ag"}, "agent\n"},
      {{"quarn", ""}, "agent\nci\ncompletion\ndispatcher\ndoctor\nhelp\nrelay\n"},
      {{"quarn", "ci", "w"}, "workflow\n"},
      {{"quarn", "ci", "workflow", ""}, "list\nrun\n"},
      {{"quarn", "relay", ""}, "run\nstatus\n"},
      {{"quarn", "--help", "dis"}, "dispatcher\n"},
      {{"quarn", "agent", "wakeup", "--"},
       "--relay\n--repo\n--issue\n--branch\n--all\n--url\n--port\n--slot\n--log-file\n"
       "--dispatcher-url\n--events\n--key-file\n--help\n"},
      {{"quarn", "agent", "wakeup", "--d"}, "--dispatcher-url\n"},
      // A flag value is skipped over, and is not completed itself.
      {{"quarn", "agent", "wakeup", "--issue", "5", "--a"}, "--all\n"},
      {{"quarn", "agent", "wakeup", "--issue", ""}, "\n"},
      {{"quarn", "agent", "wakeup", "--all", "--s"}, "--slot\n"},
      {{"quarn", "dispatcher", "run", "--slot", "run", "--s"}, "--slot\n--state-file\n"},
      {{"quarn", "agent", "slot-info", "-"}, "--help\n-h\n"},
  };
  for (const auto &[words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    EXPECT_EQ(completeInBash(script.string(), words), want);
  }
}

// File names after the flags that take a file, the permission words after
// --min-permission; other values are still not completed.
TEST(Completion, BashScriptCompletesFileNamesAndPermissionWords) {
  if (!haveProgram("bash")) {
    GTEST_SKIP() << "bash is not installed";
  }
  quarn::testing::TempDir dir;
  auto root = driver::newRootCommand();
  const auto script = dir.write("quarn.bash", completionScript(*root, Shell::bash));
  // Both files start with ke: base plus pt.db is kept.db and base plus y.txt is key.txt.
  const std::string base = (dir.path() / "ke").string();
  dir.write("key.txt", "k\n");
  dir.write("kept.db", "");
  const std::string both = base + "pt.db\n" + base + "y.txt\n";

  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"quarn", "dispatcher", "run", "--min-permission", ""}, "read\nwrite\nadmin\nowner\n"},
      {{"quarn", "doctor", "--min-permission", "ad"}, "admin\n"},
      {{"quarn", "dispatcher", "run", "--state-file", base}, both},
      {{"quarn", "dispatcher", "run", "--forgejo-token-file", base + "y"}, base + "y.txt\n"},
      {{"quarn", "doctor", "--key-file", base}, both},
      {{"quarn", "agent", "wakeup", "--all", "--key-file", base}, both},
      {{"quarn", "dispatcher", "status", "--key-file", base + "p"}, base + "pt.db\n"},
      {{"quarn", "relay", "run", "--webhook-secret-file", base}, both},
      // After the value, flags again; a value that is no file name stays
      // uncompleted.
      {{"quarn", "dispatcher", "run", "--state-file", base, "--mi"}, "--min-permission\n"},
      {{"quarn", "dispatcher", "run", "--repo", base}, "\n"},
  };
  // compgen -f lists file names in directory order.
  const auto sorted = [](const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at + 1));
      at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto &line : lines)
      out += line;
    return out;
  };
  for (const auto &[words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const std::string got = completeInBash(script.string(), words);
    // Here only the expected file names contain a slash. Word lists are compared unsorted, since
    // read, write, admin, owner is an order the script has to keep.
    if (want.find('/') == std::string::npos) {
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(sorted(got), want);
    }
  }
}

// zsh filters the candidates by the typed prefix itself, so compadd is
// stubbed to print what the script offers.
TEST(Completion, ZshScriptOffersTheCommandsAndFlagsOfThePath) {
  if (!haveProgram("zsh")) {
    QUARN_SKIP_WITHOUT_TOOL("zsh is not installed");
  }
  quarn::testing::TempDir dir;
  auto root = driver::newRootCommand();
  const auto script = dir.write("_quarn", completionScript(*root, Shell::zsh));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"quarn", "ag"}, "agent\nci\ncompletion\ndispatcher\ndoctor\nhelp\nrelay\n"},
      {{"quarn", "ci", "workflow", ""}, "list\nrun\n"},
      {{"quarn", "agent", "done", "--s"}, "--slot\n--dispatcher-url\n--issue\n--help\n-h\n"},
      {{"quarn", "agent", "wakeup", "--issue", ""}, ""},
      {{"quarn", "dispatcher", "run", "--min-permission", ""}, "read\nwrite\nadmin\nowner\n"},
      {{"quarn", "dispatcher", "run", "--state-file", ""}, "<files>\n"},
  };
  for (const auto &[words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // -f skips the startup files, so compdef, which compinit would define, needs a stub. The
    // compadd stub drops its first argument and prints the rest one per line; _files prints a
    // marker in place of directory contents. zsh arrays count from 1, so CURRENT is $#, not $# - 1
    // as in bash.
    std::vector<std::string> argv = {
        "zsh",
        "-f",
        "-c",
        "compdef() { :; }; compadd() { shift; print -l -- \"$@\"; }; _files() { print '<files>'; "
        "}; source \"$1\"; shift; "
        "words=(\"$@\"); CURRENT=$#; _quarn",
        "zsh",
        script.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = proc::runProcess({.argv = argv});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success()) << r->err;
    // When nothing is offered the output is empty, without the lone newline that the bash helper
    // prints.
    EXPECT_EQ(r->out, want);
  }
}

TEST(Completion, FishScriptCompletesWithDescriptions) {
  if (!haveProgram("fish")) {
    QUARN_SKIP_WITHOUT_TOOL("fish is not installed");
  }
  quarn::testing::TempDir dir;
  auto root = driver::newRootCommand();
  const auto script = dir.write("quarn.fish", completionScript(*root, Shell::fish));
  // fish prints the candidate, a tab and the description, so these cases also depend on the
  // summaries and flag help of the real commands.
  const std::pair<std::string, std::string> cases[] = {
      {"quarn ag", "agent\tAgent session utilities (relay registration, wakeup listener)\n"},
      {"quarn ci workflow ", "list\tList all workflows in the repo\n"
                             "run\tDispatch a workflow_dispatch event\n"},
      {"quarn agent wakeup --issue 5 --a",
       "--all\twildcard: receive all repo events regardless of branch or issue\n"},
  };
  for (const auto &[line, want] : cases) {
    SCOPED_TRACE(line);
    // The script path and the line go in as arguments, so neither needs quoting in the fish code.
    auto r = proc::runProcess(
        {.argv = {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                  script.string(), line}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success()) << r->err;
    EXPECT_EQ(r->out, want);
  }
}

// fish offers file names (-F, over the script's -f) or the given words.
TEST(Completion, FishScriptDeclaresFileNamesAndPermissionWords) {
  auto root = driver::newRootCommand();
  const auto text = completionScript(*root, Shell::fish);
  const std::string run = "complete -c quarn -n 'test (__quarn_path) = \"quarn dispatcher run\"' ";
  EXPECT_NE(text.find(run + "-l state-file -r -F -d "), std::string::npos);
  EXPECT_NE(text.find(run + "-l forgejo-token-file -r -F -d "), std::string::npos);
  EXPECT_NE(text.find(run + "-l key-file -r -F -d "), std::string::npos);
  EXPECT_NE(text.find(run + "-l min-permission -r -f -a 'read write admin owner' -d "),
            std::string::npos);
  // --repo takes a value that is neither a file nor one of a fixed set of words, so -r stands
  // without -F or -a.
  EXPECT_NE(text.find(run + "-l repo -r -d "), std::string::npos);
}

TEST(Completion, PowerShellScriptListsTheTree) {
  auto root = driver::newRootCommand();
  const auto text = completionScript(*root, Shell::powershell);
  EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'quarn'"),
            std::string::npos);
  EXPECT_NE(text.find("'quarn agent wakeup' = @(@('--relay', 'Relay base URL')"),
            std::string::npos);
  EXPECT_NE(text.find("'quarn ci workflow' = @(@('list', "), std::string::npos);
  // The text checks above need no PowerShell; where it is installed the script is also run, which
  // catches syntax errors that a text search would miss.
  if (haveProgram("pwsh")) {
    quarn::testing::TempDir dir;
    const auto file = dir.write("quarn.ps1", text);
    auto r = proc::runProcess({.argv = {"pwsh", "-NoProfile", "-File", file.string()}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->success()) << r->err;
  }
}

} // namespace
} // namespace quarn::cli
