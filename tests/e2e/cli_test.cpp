// The command shell as users see it: argv in, exit status and both output
// streams out, compared whole.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/process.hpp"
#include "support/child_env.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using Outcome = testing::QuarnRun;

// Runs the built command and compares its exit status, standard output and standard error with
// text written out here. The help constants serve both as output for --help and, through
// commandFailure, as part of the expected errors, so a changed option has to be changed in one
// place only. Most cases go through this wrapper, which hands the arguments, environment and
// directory to the shared runner; the test of unwritable output starts a shell instead, since it
// must prepare the descriptors first. The slot-info cases depend on the directory and on PWD, so
// they give both explicitly.
Outcome runQuarn(std::vector<std::string> args, const std::string &cwd = {},
                 std::optional<std::vector<std::string>> env = std::nullopt) {
  return testing::runQuarn(std::move(args), std::move(env), cwd);
}

// The checks are non-fatal so that a failing case shows all three differences at once. For a
// command that failed, the text on standard error is usually what explains the other two.
void expectOutcome(const Outcome &got, const Outcome &want) {
  EXPECT_EQ(got.exitCode, want.exitCode);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

// This is expected for no arguments, --help, help and --version=false alike. It lists no version
// option, which the last test also checks for.
const std::string kRootHelp =
    "DRAV quarn monorepo toolkit\n"
    "\n"
    "Usage:\n"
    "  quarn [command]\n"
    "\n"
    "Available Commands:\n"
    "  agent       Agent session utilities (relay registration, wakeup listener)\n"
    "  ci          Interact with Forgejo Actions CI\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  dispatcher  Non-LLM dispatcher that routes Forgejo events to Claude agent slots\n"
    "  doctor      Check the dispatcher's set-up: token, repository, relay, slots and files\n"
    "  help        Help about any command\n"
    "  relay       Webhook relay between Forgejo and the listeners\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for quarn\n"
    "\n"
    "Use \"quarn [command] --help\" for more information about a command.\n";

// A group prints this with status 0 even when followed by a word it does not know, as in "agent
// bogus". Only at the top level is an unknown word an error.
const std::string kAgentHelp =
    "Agent session utilities (relay registration, wakeup listener)\n"
    "\n"
    "Usage:\n"
    "  quarn agent [command]\n"
    "\n"
    "Available Commands:\n"
    "  deregister  Deregister a wakeup URL from the relay (one-shot)\n"
    "  done        Signal the dispatcher that this slot has finished its assigned work\n"
    "  register    Register a wakeup URL with the relay (one-shot)\n"
    "  slot-info   Print the slot name and wakeup listener port for the current worktree\n"
    "  wakeup      Start a local wakeup listener, register with the relay, and deregister on "
    "exit\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for agent\n"
    "\n"
    "Use \"quarn agent [command] --help\" for more information about a command.\n";

const std::string kCiHelp =
    "Interact with Forgejo Actions CI\n"
    "\n"
    "Usage:\n"
    "  quarn ci [command]\n"
    "\n"
    "Available Commands:\n"
    "  logs        View Forgejo Actions run/task logs\n"
    "  workflow    Manage Forgejo Actions workflows\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for ci\n"
    "\n"
    "Use \"quarn ci [command] --help\" for more information about a command.\n";

// Also the expected output of "ci workflow nothing here", where the extra words are ignored.
const std::string kWorkflowHelp =
    "Manage Forgejo Actions workflows\n"
    "\n"
    "Usage:\n"
    "  quarn ci workflow [command]\n"
    "\n"
    "Available Commands:\n"
    "  list        List all workflows in the repo\n"
    "  run         Dispatch a workflow_dispatch event\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for workflow\n"
    "\n"
    "Use \"quarn ci workflow [command] --help\" for more information about a command.\n";

const std::string kDispatcherHelp =
    "Non-LLM dispatcher that routes Forgejo events to Claude agent slots\n"
    "\n"
    "Usage:\n"
    "  quarn dispatcher [command]\n"
    "\n"
    "Available Commands:\n"
    "  broadcast   Send a message to all slot wakeup listeners via the local dispatcher\n"
    "  run         Start the dispatcher: register with the relay and route events to slots\n"
    "  status      Show the dispatcher's slots, queue and recent work\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for dispatcher\n"
    "\n"
    "Use \"quarn dispatcher [command] --help\" for more information about a command.\n";

// Kept apart from the help text because a wrong call prints just the usage. It must end in a
// newline, which commandFailure counts on.
const std::string kRunUsage =
    "Usage:\n"
    "  quarn ci workflow run <workflow-file> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help          help for run\n"
    "      --host string   Forgejo hostname (default \"forgejo.zembrook.example\")\n"
    "      --ref string    git ref (branch, tag, or SHA) to run the workflow on (default "
    "\"main\")\n"
    "      --repo string   repo in owner/name form (default \"zembrook/quarn\")\n";

// The long description goes in front of the shared usage. Constants in one file are initialised in
// the order they are defined, so kRunUsage has to stay above this one; otherwise an unfinished
// string would be appended.
const std::string kRunHelp = "Trigger a workflow_dispatch event for a workflow.\n"
                             "\n"
                             "The workflow argument is the filename of the workflow (e.g. "
                             "publish-homebrew-packages.yml).\n"
                             "\n"
                             "Examples:\n"
                             "  quarn ci workflow run publish-homebrew-packages.yml\n"
                             "  quarn ci workflow run ci.yml --ref feat/my-branch\n"
                             "\n" +
                             kRunUsage;

// Options are listed by name, with help sorted among the others, so a new option belongs in its
// alphabetical place. The longest one, with its type word, sets the column where the descriptions
// start.
const std::string kDoneHelp =
    "Marks this slot as free in the dispatcher, making it available for the next\n"
    "assignment. Auto-detects the slot name from the current worktree path.\n"
    "\n"
    "Call this when the agent has finished its assigned work:\n"
    "\n"
    "  quarn agent done\n"
    "  quarn agent done --dispatcher-url http://127.0.0.1:18081\n"
    "\n"
    "Usage:\n"
    "  quarn agent done [flags]\n"
    "\n"
    "Flags:\n"
    "      --dispatcher-url string   dispatcher base URL (default \"http://127.0.0.1:18081\")\n"
    "  -h, --help                    help for done\n"
    "      --issue int               number of the issue or pull request the slot finished\n"
    "      --slot string             slot name (default: auto-detected from worktree path)\n";

// Only the usage is needed, as this command appears here just through its option errors. The long
// lines are split in the source but expected as single lines in the output.
const std::string kRegisterUsage =
    "Usage:\n"
    "  quarn agent register [flags]\n"
    "\n"
    "Flags:\n"
    "      --all               wildcard: receive all repo events regardless of branch or issue\n"
    "      --branch string     branch to watch for CI events (mutually exclusive with "
    "--issue/--all)\n"
    "  -h, --help              help for register\n"
    "      --issue int         issue or PR number to watch (mutually exclusive with "
    "--branch/--all)\n"
    "      --key-file string   file holding the relay's key, sent with the request (or set "
    "QUARN_KEY_FILE)\n"
    "      --relay string      Relay base URL (default \"https://relay.zembrook.example\")\n"
    "      --repo string       repo in owner/name form (default \"zembrook/quarn\")\n"
    "      --url string        wakeup URL the relay should POST to (default: auto-detected LAN "
    "IP)\n";

const std::string kSlotInfoUsage = "Usage:\n"
                                   "  quarn agent slot-info [flags]\n"
                                   "\n"
                                   "Flags:\n"
                                   "  -h, --help   help for slot-info\n";

// "Error: <message>", the usage and a blank line, then the message again.
std::string commandFailure(const std::string &message, const std::string &usage) {
  // The usage brings its own final newline, so the one added after it makes the blank line.
  return "Error: " + message + "\n" + usage + "\n" + message + "\n";
}

// An unknown command gets a pointer to --help in place of the usage. When the message carries a
// suggestion it ends in a newline itself, so a blank line follows it in both places: "\tagent\n"
// and then "\nRun 'quarn --help'".
std::string unknownCommand(const std::string &message) {
  return "Error: " + message + "\nRun 'quarn --help' for usage.\n" + message + "\n";
}

// One call and its whole expected result; want is filled in the order exit status, standard
// output, standard error.
struct HelpCase {
  std::vector<std::string> args;
  Outcome want;
};

TEST(CommandLine, ShowsTheTreeHelpAndErrors) {
  // The rows fix which rule wins. A help flag beats other options, as in "--slot x -h", but does
  // not rescue an unknown top-level command. Suggestions are offered for swapped letters (agnet)
  // and for the start of a name (dispatch), while bogus is close to nothing and gets none. For
  // numbers, "abc" is a syntax error, but 99999999999999999999 has 20 digits, one more than the
  // largest 64-bit signed value, and is reported as out of range.
  const HelpCase cases[] = {
      {{}, {0, kRootHelp, ""}},
      {{"--help"}, {0, kRootHelp, ""}},
      {{"help"}, {0, kRootHelp, ""}},
      {{"agent"}, {0, kAgentHelp, ""}},
      {{"agent", "bogus"}, {0, kAgentHelp, ""}},
      {{"agent", "-h"}, {0, kAgentHelp, ""}},
      {{"help", "agent"}, {0, kAgentHelp, ""}},
      {{"ci"}, {0, kCiHelp, ""}},
      {{"ci", "--help"}, {0, kCiHelp, ""}},
      {{"ci", "workflow"}, {0, kWorkflowHelp, ""}},
      {{"ci", "workflow", "--help"}, {0, kWorkflowHelp, ""}},
      {{"ci", "workflow", "nothing", "here"}, {0, kWorkflowHelp, ""}},
      {{"dispatcher"}, {0, kDispatcherHelp, ""}},
      {{"agent", "done", "--help"}, {0, kDoneHelp, ""}},
      {{"agent", "done", "--slot", "x", "-h"}, {0, kDoneHelp, ""}},
      {{"help", "agent", "done"}, {0, kDoneHelp, ""}},
      {{"help", "ci", "workflow", "run"}, {0, kRunHelp, ""}},
      {{"ci", "workflow", "run", "--help"}, {0, kRunHelp, ""}},
      {{"bogus"}, {1, "", unknownCommand("unknown command \"bogus\" for \"quarn\"")}},
      {{"bogus", "--help"}, {1, "", unknownCommand("unknown command \"bogus\" for \"quarn\"")}},
      {{"agnet"},
       {1, "",
        unknownCommand(
            "unknown command \"agnet\" for \"quarn\"\n\nDid you mean this?\n\tagent\n")}},
      {{"dispatch"},
       {1, "",
        unknownCommand(
            "unknown command \"dispatch\" for \"quarn\"\n\nDid you mean this?\n\tdispatcher\n")}},
      {{"ci", "workflow", "run"},
       {1, "", commandFailure("accepts 1 arg(s), received 0", kRunUsage)}},
      {{"ci", "workflow", "run", "a.yml", "b.yml"},
       {1, "", commandFailure("accepts 1 arg(s), received 2", kRunUsage)}},
      {{"ci", "workflow", "run", "--ref"},
       {1, "", commandFailure("flag needs an argument: --ref", kRunUsage)}},
      {{"agent", "register", "--nope"},
       {1, "", commandFailure("unknown flag: --nope", kRegisterUsage)}},
      {{"agent", "register", "--issue", "abc"},
       {1, "",
        commandFailure(
            "invalid argument \"abc\" for \"--issue\" flag: parsing \"abc\": invalid syntax",
            kRegisterUsage)}},
      {{"agent", "register", "--issue=99999999999999999999"},
       {1, "",
        commandFailure("invalid argument \"99999999999999999999\" for \"--issue\" flag: parsing "
                       "\"99999999999999999999\": value out of range",
                       kRegisterUsage)}},
      {{"agent", "register", "--all=maybe"},
       {1, "",
        commandFailure(
            "invalid argument \"maybe\" for \"--all\" flag: parsing \"maybe\": invalid syntax",
            kRegisterUsage)}},
      {{"agent", "slot-info", "-x"},
       {1, "", commandFailure("unknown shorthand flag: 'x' in -x", kSlotInfoUsage)}},
  };
  for (const auto &c : cases) {
    // The rows share one comparison, so without the arguments in the trace a failure would not
    // tell which row it came from.
    SCOPED_TRACE("quarn " + ::testing::PrintToString(c.args));
    expectOutcome(runQuarn(c.args), c.want);
  }
}

TEST(CommandLine, PrintsCompletionScripts) {
  for (const char *shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    auto got = runQuarn({"completion", shell});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.err, "");
    // This option belongs to "agent done", two levels down, so finding it shows that the script
    // reaches nested commands. The rest of the script is not compared.
    EXPECT_NE(got.out.find("dispatcher-url"), std::string::npos);
  }
  // Without a shell name the command prints its help and succeeds, like the other groups.
  auto group = runQuarn({"completion"});
  EXPECT_EQ(group.exitCode, 0);
  EXPECT_TRUE(group.out.starts_with("Generate the autocompletion script for quarn for the "
                                    "specified shell.\n"))
      << group.out;
}

// Standard output that cannot take what a command prints: a full disk, a
// closed descriptor, a pipe whose reader has gone. The shell sets it up.
TEST(CommandLine, OutputThatCannotBeWrittenFailsUnlessTheReaderLeft) {
  quarn::testing::TempDir dir;
  // The directory has a valid slot name so that slot-info would succeed here. Any failure then
  // comes from writing the output and not from the command itself.
  const std::string slot = (dir.path() / "quarn-slot-3").string();
  fs::create_directories(slot);
  // A FIFO opened for reading and writing, then its only reader closed.
  const std::string readerGone =
      "mkfifo \"$0/p\" && exec 4<>\"$0/p\" 5>\"$0/p\" 4<&- && exec \"$@\" >&5 5>&-";
  // In a script $0 is the temporary directory and "$@" is the binary with its arguments. exec puts
  // quarn in the shell's place, with the descriptors already arranged.
  struct Sink {
    const char *script;
    Outcome want;
  };
  // A full device and a closed descriptor lose output the user wanted, so they give status 1 and
  // the system's reason. A reader that has left, as with a pipe into head, is normal and ends
  // quietly with 0. For that case the script opens the FIFO for reading and writing first, because
  // opening it only for writing would wait for a reader; closing descriptor 4 then leaves a writer
  // alone.
  const Sink sinks[] = {
      {"exec \"$@\" >/dev/full", {1, "", "writing standard output: No space left on device\n"}},
      {"exec \"$@\" >&-", {1, "", "writing standard output: Bad file descriptor\n"}},
      {readerGone.c_str(), {0, "", ""}},
  };
  for (const Sink &sink : sinks) {
    // One command prints a result and the other prints help, so both ways of producing output must
    // notice the failed write.
    for (const auto &args :
         {std::vector<std::string>{"agent", "slot-info"}, std::vector<std::string>{"--help"}}) {
      SCOPED_TRACE(std::string(sink.script) + " " + ::testing::PrintToString(args));
      // The argument after the script text becomes $0, and only those after it form "$@". The
      // directory therefore has to come before the binary.
      std::vector<std::string> argv = {"/bin/sh", "-c", sink.script, dir.path().string(),
                                       QUARN_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      expectOutcome(
          testing::quarnRunOf(proc::runProcess(
              {.argv = argv, .env = quarn::testing::childEnvironment(slot), .cwd = slot})),
          sink.want);
      // mkfifo fails if the name is taken, so the FIFO must go before the next command uses the
      // same script. For the sinks that create none, removing a name that does not exist is not an
      // error.
      fs::remove(dir.path() / "p");
    }
  }
}

// Sets up a real slot directory, a plain directory, and a link with a slot's name that leads to
// the plain one. The link makes it visible whether the command went by the path the user took or
// by the real one.
class SlotInfoCommand : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = dir_.path().string();
    // The src directory lets a test start below the slot, so the slot must be found in a parent of
    // the working directory.
    fs::create_directories(dir_.path() / "w" / "quarn-slot-3" / "src");
    fs::create_directories(dir_.path() / "plain" / "inner");
    // The two paths to inner give different answers: through quarn-slot-9 it is in a slot, through
    // plain it is not.
    fs::create_directory_symlink(dir_.path() / "plain", dir_.path() / "quarn-slot-9");
  }
  quarn::testing::TempDir dir_;
  std::string root_;
};

TEST_F(SlotInfoCommand, PrintsTheSlotOfTheWorkingDirectory) {
  const std::string inSlot = root_ + "/w/quarn-slot-3/src";
  // The empty environment has no PWD, so the slot comes from the real working directory. Slot 3
  // has port 20001, and slot 9 in the next test has 20007: six slots further, six ports higher.
  expectOutcome(runQuarn({"agent", "slot-info"}, inSlot, std::vector<std::string>{}),
                {0, "slot=quarn-slot-3\nport=20001\n", ""});
  // Extra words are ignored.
  expectOutcome(runQuarn({"agent", "slot-info", "extra", "words"}, inSlot,
                         std::vector<std::string>{"PWD=" + inSlot}),
                {0, "slot=quarn-slot-3\nport=20001\n", ""});
}

TEST_F(SlotInfoCommand, FollowsASymbolicLinkNamedInPwd) {
  const std::string viaLink = root_ + "/quarn-slot-9/inner";
  const std::string real = root_ + "/plain/inner";
  // The system reports the working directory with links resolved, as plain/inner. Only PWD still
  // holds the name quarn-slot-9, and it is accepted because it leads to that same directory.
  expectOutcome(
      runQuarn({"agent", "slot-info"}, viaLink, std::vector<std::string>{"PWD=" + viaLink}),
      {0, "slot=quarn-slot-9\nport=20007\n", ""});
  // A PWD that names another directory is not believed: the real path counts.
  const std::string message = "not inside a quarn-slot-N worktree (current path: " + real + ")";
  // This PWD is an existing slot directory, so believing it would print slot 3 with status 0. The
  // error must name the real path instead.
  expectOutcome(runQuarn({"agent", "slot-info"}, viaLink,
                         std::vector<std::string>{"PWD=" + root_ + "/w/quarn-slot-3"}),
                {1, "", commandFailure(message, kSlotInfoUsage)});
  // With no PWD at all the link's name is lost, and the result is the same as for a wrong one.
  expectOutcome(runQuarn({"agent", "slot-info"}, viaLink, std::vector<std::string>{}),
                {1, "", commandFailure(message, kSlotInfoUsage)});
}

TEST_F(SlotInfoCommand, FailsOutsideASlotWithNothingOnStandardOutput) {
  // The message names the directory that was examined, so the expected text has to be built from
  // the temporary root.
  const std::string message =
      "not inside a quarn-slot-N worktree (current path: " + root_ + "/plain)";
  expectOutcome(runQuarn({"agent", "slot-info"}, root_ + "/plain", std::vector<std::string>{}),
                {1, "", commandFailure(message, kSlotInfoUsage)});
}

TEST(Version, NamesTheProjectVersionAndStaysOutOfHelp) {
  const Outcome got = runQuarn({"--version"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.err, "");
  // Only the start of the number is fixed, so minor releases leave the test alone, but a move to
  // 1.0 will need a change here.
  EXPECT_TRUE(got.out.starts_with("quarn version 0.")) << got.out;
  EXPECT_TRUE(got.out.ends_with("\n"));
  // The first newline must also be the last character. The two checks above are needed beside it:
  // for empty output size() - 1 wraps round to npos and this one would hold.
  EXPECT_EQ(got.out.find('\n'), got.out.size() - 1) << "one line";
  // Switching the option off explicitly leaves a call without a command, which prints the root
  // help.
  EXPECT_EQ(runQuarn({"--version=false"}).out, kRootHelp);
  EXPECT_EQ(runQuarn({"--help"}).out.find("version"), std::string::npos);
  EXPECT_EQ(runQuarn({"agent", "--version"}).exitCode, 1) << "only the root has a version";
}

} // namespace
} // namespace quarn
