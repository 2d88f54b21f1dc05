/*
 * Checks the man pages generated from a command tree: the full roff text of a leaf and of a group,
 * the version flag on the root's page, and the order of the pages. newTree builds the same
 * three-level tree for each test, with flags bound to an Options object that the caller keeps. The
 * tests pick commands by position, so the order in which newTree adds them matters.
 */
#include "cli/manpage.hpp"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

struct Options {
  std::string zone, empty;
  std::int64_t port = 0, timeout = 0;
  bool all = false;
  std::vector<std::string> slots;
};

// tool (version 1.2.3) > grp > "run <file>", the leaf with a flag of each kind.
std::unique_ptr<Command> newTree(Options &o) {
  auto root = std::make_unique<Command>("tool", "A tool");
  root->setVersion("1.2.3");
  auto &grp = root->addCommand(std::make_unique<Command>("grp", "A group"));
  grp.addCommand(std::make_unique<Command>("zeta", "Last"));
  auto &run = grp.addCommand(std::make_unique<Command>(
      "run <file>", "Runs a file",
      "Runs a file.\nTwo lines.\n\nExamples:\n  tool grp run f.txt --zone eu\n"));
  run.addStringFlag("zone", &o.zone, "eu", "zone to use");
  // back() is the flag just added, so this line must directly follow its addStringFlag call. The
  // variable named here is what the page's ENVIRONMENT section lists.
  run.flags().back().envVar = "TOOL_ZONE";
  run.addStringFlag("empty", &o.empty, "", "empty by default");
  run.addIntFlag("port", &o.port, 8080, "port");
  run.addBoolFlag("all", &o.all, false, "all of it");
  run.addStringArrayFlag("slot", &o.slots, "a slot (repeatable)");
  run.addIntFlag("timeout", &o.timeout, 30, "seconds to wait", cli::FlagType::integer64);
  // Hiding a flag does not keep it out of the man page: the expected OPTIONS include --timeout.
  run.flags().back().hidden = true;
  run.setExactArgs(1);
  run.setRun([](Command &, const std::vector<std::string> &) -> Result<void> { return {}; });
  return root;
}

TEST(ManPage, DescribesARunnableCommandAndEachOfItsFlags) {
  Options o;
  auto root = newTree(o);
  // Children are held in the order they were added: [0] is grp, and [1] is run because zeta came
  // first.
  const Command &run = *root->commands()[0]->commands()[1];
  // Hyphens are escaped as \- so that roff sets them as minus signs, not as typographic hyphens.
  // The indented example in the long text becomes a .nf block inside .RS 4, without its two
  // leading spaces. -h has an entry although newTree never adds it, and --all shows [=bool]
  // because its value is optional and must be attached.
  EXPECT_EQ(manPage(run), ".TH \"TOOL\\-GRP\\-RUN\" 1 \"\" \"tool 1.2.3\" \"tool manual\"\n"
                          ".nh\n"
                          ".ad l\n"
                          ".SH NAME\n"
                          "tool\\-grp\\-run \\- Runs a file\n"
                          ".SH SYNOPSIS\n"
                          ".nf\n"
                          "\\fBtool grp run\\fR <file> [flags]\n"
                          ".fi\n"
                          ".SH DESCRIPTION\n"
                          ".PP\n"
                          "Runs a file.\n"
                          "Two lines.\n"
                          ".PP\n"
                          "Examples:\n"
                          ".RS 4\n"
                          ".nf\n"
                          "tool grp run f.txt \\-\\-zone eu\n"
                          ".fi\n"
                          ".RE\n"
                          ".SH OPTIONS\n"
                          ".TP\n"
                          "\\fB\\-\\-all\\fR[=\\fIbool\\fR]\n"
                          "all of it\n"
                          ".TP\n"
                          "\\fB\\-\\-empty\\fR \\fIstring\\fR\n"
                          "empty by default\n"
                          ".TP\n"
                          "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
                          "help for run\n"
                          ".TP\n"
                          "\\fB\\-\\-port\\fR \\fIint\\fR\n"
                          "port (default 8080)\n"
                          ".TP\n"
                          "\\fB\\-\\-slot\\fR \\fIstringArray\\fR\n"
                          "a slot (repeatable)\n"
                          ".TP\n"
                          "\\fB\\-\\-timeout\\fR \\fIint64\\fR\n"
                          "seconds to wait (default 30)\n"
                          ".TP\n"
                          "\\fB\\-\\-zone\\fR \\fIstring\\fR\n"
                          "zone to use (default \"eu\")\n"
                          ".SH ENVIRONMENT\n"
                          ".TP\n"
                          "\\fBTOOL_ZONE\\fR\n"
                          "The value of \\fB\\-\\-zone\\fR when the flag is not given; an empty "
                          "value counts as unset.\n"
                          ".SH SEE ALSO\n"
                          ".BR tool\\-grp (1)\n");
}

TEST(ManPage, ListsAGroupsCommandsAndTheRootsVersionFlag) {
  Options o;
  auto root = newTree(o);
  // Without a long text the description repeats the short one. Unlike commands(), the command list
  // is sorted by name. SEE ALSO puts the parent first, then the children, with a comma after every
  // reference but the last.
  EXPECT_EQ(manPage(*root->commands()[0]),
            ".TH \"TOOL\\-GRP\" 1 \"\" \"tool 1.2.3\" \"tool manual\"\n"
            ".nh\n"
            ".ad l\n"
            ".SH NAME\n"
            "tool\\-grp \\- A group\n"
            ".SH SYNOPSIS\n"
            ".nf\n"
            "\\fBtool grp\\fR [command]\n"
            ".fi\n"
            ".SH DESCRIPTION\n"
            ".PP\n"
            "A group\n"
            ".SH COMMANDS\n"
            ".TP\n"
            "\\fBrun\\fR\n"
            "Runs a file\n"
            ".TP\n"
            "\\fBzeta\\fR\n"
            "Last\n"
            ".SH OPTIONS\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for grp\n"
            ".SH SEE ALSO\n"
            ".BR tool (1),\n"
            ".BR tool\\-grp\\-run (1),\n"
            ".BR tool\\-grp\\-zeta (1)\n");

  // The version flag shows on the root's page; the group page above has no such entry.
  const std::string top = manPage(*root);
  EXPECT_NE(top.find(".TP\n\\fB\\-\\-version\\fR\nprint \"tool version 1.2.3\" and exit\n"),
            std::string::npos)
      << top;
}

TEST(ManPage, WritesOnePagePerCommandRootFirst) {
  Options o;
  auto root = newTree(o);
  std::vector<std::string> names;
  for (const auto &page : manPages(*root)) {
    names.push_back(page.name);
    EXPECT_TRUE(page.text.starts_with(".TH ")) << page.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tool", "tool-grp", "tool-grp-zeta", "tool-grp-run"}));
}

} // namespace
} // namespace quarn::cli
