/*
 * Compares the help text of small command trees with the exact layout expected. The first test
 * covers a group and the alignment of its commands, the second a runnable command with flags of
 * several types. Both add entries out of order, so the expected text also checks the sorting.
 */
#include "cli/help.hpp"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

TEST(Help, LaysOutAGroupWithSortedAlignedCommands) {
  Command root("tool", "A tool");
  auto &grp = root.addCommand(std::make_unique<Command>("grp", "A group"));
  grp.addCommand(std::make_unique<Command>("zeta", "Last"));
  // Only the first word is the name, so <arg> is left out of the list. At 16 characters this name
  // sets the column width for the other two.
  grp.addCommand(std::make_unique<Command>("a-very-long-name <arg>", "Long one"));
  grp.addCommand(std::make_unique<Command>("beta", "First"));
  EXPECT_EQ(helpText(grp),
            "A group\n"
            "\n"
            "Usage:\n"
            "  tool grp [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-very-long-name Long one\n"
            "  beta             First\n"
            "  zeta             Last\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for grp\n"
            "\n"
            "Use \"tool grp [command] --help\" for more information about a command.\n");

  // ab is followed by 10 spaces, so the description starts 12 characters after the name does, even
  // with no longer name to line up with.
  Command small("x", "X");
  small.addCommand(std::make_unique<Command>("ab", "Short name"));
  EXPECT_NE(usageText(small).find("\n  ab          Short name\n"), std::string::npos)
      << "names shorter than the minimum padding line up";
}

TEST(Help, LaysOutACommandWithSortedFlagsTypesAndDefaults) {
  Command root("tool", "A tool");
  // The long text ends in two newlines, yet the help shows a single blank line before Usage.
  auto &leaf = root.addCommand(std::make_unique<Command>(
      "run <file>", "Runs", "Runs a file.\n\nIndented:\n  tool run f\n\n"));
  std::string s1, s2, s3;
  std::int64_t i1 = 0, i2 = 0, i3 = 0;
  bool b1 = false, b2 = false;
  std::vector<std::string> many;
  // Zero defaults (empty string, 0, false) are not printed; others are, with strings in quotes. So
  // --empty shows no default while --id shows -3. A switch shows no type name, as it can stand
  // without a value.
  leaf.addStringFlag("zone", &s1, "eu", "zone to use");
  leaf.addStringFlag("empty", &s2, "", "empty by default");
  leaf.addStringFlag("log-file", &s3, "/tmp/x.log", "log here");
  leaf.addIntFlag("port", &i1, 8080, "port");
  leaf.addIntFlag("count", &i2, 0, "count");
  leaf.addIntFlag("id", &i3, -3, "id", cli::FlagType::integer64);
  leaf.addBoolFlag("all", &b1, false, "all of it");
  leaf.addBoolFlag("on", &b2, true, "on by default");
  leaf.setExactArgs(1);
  // The usage line of this runnable command ends in [flags]; the group above has no run function
  // and gets [command].
  leaf.setRun([](Command &, const std::vector<std::string> &) -> Result<void> { return {}; });
  leaf.addStringArrayFlag("slot", &many, "a slot (repeatable)");
  EXPECT_EQ(helpText(leaf), "Runs a file.\n"
                            "\n"
                            "Indented:\n"
                            "  tool run f\n"
                            "\n"
                            "Usage:\n"
                            "  tool run <file> [flags]\n"
                            "\n"
                            "Flags:\n"
                            "      --all                all of it\n"
                            "      --count int          count\n"
                            "      --empty string       empty by default\n"
                            "  -h, --help               help for run\n"
                            "      --id int64           id (default -3)\n"
                            "      --log-file string    log here (default \"/tmp/x.log\")\n"
                            "      --on                 on by default (default true)\n"
                            "      --port int           port (default 8080)\n"
                            "      --slot stringArray   a slot (repeatable)\n"
                            "      --zone string        zone to use (default \"eu\")\n");
  EXPECT_EQ(useLine(leaf), "tool run <file> [flags]");
}

} // namespace
} // namespace quarn::cli
