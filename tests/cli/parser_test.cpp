/*
 * Runs whole command lines through executeCommandLine on a small tree and checks what they leave
 * behind: the values stored by the flags, the words passed on, how often a command ran, and what
 * went to the output and error streams. Fixture owns all of these and is built anew for each case,
 * since the run count and the streams add up over several runs. The last test adds environment
 * variables as a source of flag values, ranked between the command line and the defaults.
 */
#include "cli/parser.hpp"

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

// A small tree: "tool" with the group "grp" holding "act" (every flag type)
// and "one <x>" (exactly one argument), and the top-level leaf "fail".
struct Fixture {
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
  std::ostringstream out, err;
  std::string text = "x";
  std::int64_t number = 5;
  std::int64_t big = 0;
  bool all = false;
  std::vector<std::string> list;
  std::vector<std::string> positional;
  Command *act = nullptr;
  int runs = 0;

  // Flags are given pointers to the members and the run functions capture this, so a Fixture must
  // stay where it was built and not be moved.
  Fixture() {
    root->setOutput(&out, &err);
    auto &grp = root->addCommand(std::make_unique<Command>("grp", "A group"));
    act = &grp.addCommand(std::make_unique<Command>("act", "Act", "Acts.\n"));
    act->addStringFlag("text", &text, "x", "some text");
    act->addIntFlag("number", &number, 5, "a number");
    act->addIntFlag("big", &big, 0, "a big number", cli::FlagType::integer64);
    act->addBoolFlag("all", &all, false, "everything");
    act->addStringArrayFlag("item", &list, "an item (repeatable)");
    act->setRun([this](Command &, const std::vector<std::string> &args) -> Result<void> {
      positional = args;
      ++runs;
      return {};
    });
    auto &one = grp.addCommand(std::make_unique<Command>("one <x>", "Takes one"));
    one.setExactArgs(1);
    one.setRun([this](Command &, const std::vector<std::string> &) -> Result<void> {
      ++runs;
      return {};
    });
    auto &failing = root->addCommand(std::make_unique<Command>("fail", "Fails"));
    failing.setRun([](Command &, const std::vector<std::string> &) -> Result<void> {
      return fail("it broke");
    });
  }

  Result<void> run(std::vector<std::string> args) { return executeCommandLine(*root, args); }
};

TEST(Parser, ParsesEveryFlagFormAndKeepsPositionalWords) {
  Fixture f;
  // A value may be joined with = or be the next word, and -0x10 shows that it may start with a
  // dash. Everything after -- is positional, so the second --text does not overwrite t1 and -h
  // does not ask for help. p,q stays one item: lists are not split at commas.
  ASSERT_TRUE(
      f.run({"grp", "act", "a", "--text", "t1", "--number=-0x10", "b", "--big",
             "9223372036854775807", "--all", "--item", "p,q", "--item=r", "--", "--text", "-h"}));
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.text, "t1");
  EXPECT_EQ(f.number, -16);
  EXPECT_EQ(f.big, INT64_MAX);
  EXPECT_TRUE(f.all);
  EXPECT_EQ(f.list, (std::vector<std::string>{"p,q", "r"}));
  EXPECT_EQ(f.positional, (std::vector<std::string>{"a", "b", "--text", "-h"}));
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(), "");
}

TEST(Parser, LastValueWinsAndSwitchesTakeOnlyAttachedValues) {
  Fixture f;
  // --text= stores an empty string over a, and 2 replaces 1. The final false comes after the value
  // of --number, so it is a plain word; it is --all=false that turns the switch off.
  ASSERT_TRUE(f.run({"grp", "act", "--text", "a", "--text=", "--all", "--all=false", "--number",
                     "1", "--number", "2", "false"}));
  EXPECT_EQ(f.text, "");
  EXPECT_FALSE(f.all);
  EXPECT_EQ(f.number, 2);
  EXPECT_EQ(f.positional, (std::vector<std::string>{"false"}));
}

TEST(Parser, TellsWhetherAFlagWasGivenEvenWithItsDefault) {
  Fixture f;
  ASSERT_TRUE(f.run({"grp", "act", "--number", "5", "--text="}));
  // What counts is that the flag was typed, not that its value differs: 5 is the default and still
  // reads as changed. An unknown name answers false instead of failing.
  EXPECT_TRUE(f.act->flagChanged("number"));
  EXPECT_TRUE(f.act->flagChanged("text"));
  EXPECT_FALSE(f.act->flagChanged("all"));
  EXPECT_FALSE(f.act->flagChanged("big"));
  EXPECT_FALSE(f.act->flagChanged("no-such-flag"));
}

TEST(Parser, ReportsFlagErrorsWithTheUsageBeforeRunning) {
  // An unknown word below a group does not end the parse: in grp bogus --whatever, the flag is the
  // error that is reported, not the word.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"grp", "act", "--nope"}, "unknown flag: --nope"},
      {{"grp", "act", "--nope=1"}, "unknown flag: --nope"},
      {{"grp", "act", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"grp", "act", "--number", "abc"},
       "invalid argument \"abc\" for \"--number\" flag: parsing \"abc\": invalid syntax"},
      {{"grp", "act", "--big=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--big\" flag: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"grp", "act", "--all=maybe"},
       "invalid argument \"maybe\" for \"--all\" flag: parsing \"maybe\": invalid syntax"},
      {{"grp", "act", "--text"}, "flag needs an argument: --text"},
      {{"grp", "bogus", "--whatever"}, "unknown flag: --whatever"},
      {{"grp", "one"}, "accepts 1 arg(s), received 0"},
      {{"grp", "one", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto &[args, message] : cases) {
    SCOPED_TRACE(message);
    Fixture f;
    auto r = f.run(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_TRUE(f.err.str().starts_with("Error: " + message + "\nUsage:\n  tool grp "))
        << f.err.str();
  }
}

TEST(Parser, ReportsARunFailureWithTheUsage) {
  Fixture f;
  // fail sets no argument count, so extra is accepted and the command runs; its own error is
  // followed by the usage text too.
  auto r = f.run({"fail", "extra"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "it broke");
  EXPECT_EQ(f.err.str(), "Error: it broke\n"
                         "Usage:\n"
                         "  tool fail [flags]\n"
                         "\n"
                         "Flags:\n"
                         "  -h, --help   help for fail\n"
                         "\n");
}

TEST(Parser, PrintsHelpForHelpFlagsAndGroups) {
  // An empty heading marks a case that must fail: there the bad --number value wins over the -h
  // before it. A group has nothing to run, so it prints its help, even when followed by words it
  // does not know.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "A tool\n"},
      {{"grp"}, "A group\n"},
      {{"grp", "bogus", "words"}, "A group\n"},
      {{"grp", "act", "--help"}, "Acts.\n"},
      {{"grp", "act", "pos", "-h", "--number", "abc"}, ""}, // a bad value still fails
      {{"--help", "grp", "act"}, "Acts.\n"},
      {{"grp", "act", "--help=true"}, "Acts.\n"},
      {{"fail", "--help"}, "Fails\n"},
  };
  for (const auto &[args, heading] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fixture f;
    auto r = f.run(args);
    EXPECT_EQ(f.runs, 0);
    if (heading.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(f.out.str().starts_with(heading + "\nUsage:\n")) << f.out.str();
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(Parser, RefusesUnknownTopLevelWordsWithSuggestions) {
  // gr and fa begin a command's name, and GRPX matches grp apart from case and one letter, so they
  // get a suggestion; xyzgrp has three letters too many and gets none.
  const std::pair<const char *, const char *> cases[] = {
      {"bogus", "unknown command \"bogus\" for \"tool\""},
      {"gr", "unknown command \"gr\" for \"tool\"\n\nDid you mean this?\n\tgrp\n"},
      {"GRPX", "unknown command \"GRPX\" for \"tool\"\n\nDid you mean this?\n\tgrp\n"},
      {"fa", "unknown command \"fa\" for \"tool\"\n\nDid you mean this?\n\tfail\n"},
      {"xyzgrp", "unknown command \"xyzgrp\" for \"tool\""},
  };
  for (const auto &[word, message] : cases) {
    SCOPED_TRACE(word);
    Fixture f;
    // --help comes first here, yet the unknown word still makes the call fail.
    auto r = f.run({"--help", word});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(f.err.str(), std::string("Error: ") + message + "\nRun 'tool --help' for usage.\n");
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(Environment, FlagOverEnvironmentOverDefault) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string text;
    std::int64_t number;
  };
  // An empty variable counts as unset, so the default x stays. In the last case --text x equals
  // the default but was typed, so it still beats the environment.
  const std::vector<Case> cases = {
      {{"grp", "act"}, {}, "x", 5},
      {{"grp", "act"}, {{"T_TEXT", "from-env"}, {"T_NUMBER", "7"}}, "from-env", 7},
      {{"grp", "act"}, {{"T_TEXT", ""}}, "x", 5},
      {{"grp", "act", "--text", "flag", "--number=9"},
       {{"T_TEXT", "env"}, {"T_NUMBER", "7"}},
       "flag",
       9},
      {{"grp", "act", "--text", "x"}, {{"T_TEXT", "env"}}, "x", 5},
  };
  for (const Case &c : cases) {
    Fixture f;
    for (Flag &flag : f.act->flags()) {
      if (flag.name == "text") flag.envVar = "T_TEXT";
      if (flag.name == "number") flag.envVar = "T_NUMBER";
    }
    f.root->setEnvironment([&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(f.run(c.args)) << f.err.str();
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.number, c.number);
    // Two words mean that no flag was typed, so a value from the environment must not make
    // flagChanged true.
    EXPECT_FALSE(f.act->flagChanged("text") && c.args.size() == 2)
        << "the environment is not the command line";
  }
  Fixture bad;
  for (Flag &flag : bad.act->flags()) {
    if (flag.name == "number") flag.envVar = "T_NUMBER";
  }
  // Any variable reads as lots here, but number is the one flag bound to a name. The message gives
  // the variable as well as the flag, and the command does not run.
  bad.root->setEnvironment([](std::string_view) -> std::optional<std::string> { return "lots"; });
  auto r = bad.run({"grp", "act"});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "invalid value \"lots\" of T_NUMBER for \"--number\" flag: parsing \"lots\": invalid syntax");
  EXPECT_EQ(bad.runs, 0);
}

} // namespace
} // namespace quarn::cli
