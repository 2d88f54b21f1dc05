/*
 * Renders the tables for runs, tasks and workflow files into strings and compares the text
 * exactly, spaces included. Two measures are at work: columns are padded by characters, while long
 * refs and titles in the run table are cut by bytes. Server text passes through displayText, which
 * replaces control characters and invalid bytes, and the tests check both that function alone and
 * its effect in each table. A change to a column's width shows up here as a changed number of
 * spaces.
 */
#include "ci/tables.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace quarn::ci {
namespace {

template <typename T, typename Print> std::string render(const std::vector<T> &rows, Print print) {
  std::ostringstream out;
  print(rows, out);
  return out.str();
}

// What follows a table's header and rule.
std::string firstRow(const std::string &table) {
  // The inner find gives the end of the head line and the outer one the end of the rule, so both
  // lines must be there.
  return table.substr(table.find('\n', table.find('\n') + 1) + 1);
}

TEST(RunTable, PadsByCharactersAndCutsByBytes) {
  // A ref may take 14 bytes and a title 40; longer ones keep 13 or 39 bytes and get an ellipsis.
  // "fix/éééééé" has only 10 characters but 16 bytes, so it is cut: 4 bytes for "fix/", 8 for four
  // "é" and 1 that is half of the fifth. The last title has 40 characters but 42 bytes and is cut
  // as well. Status, event and index are not cut and push the rest of the row to the right.
  const std::vector<workflowRun> runs = {
      {.id = 1,
       .indexInRepo = 862,
       .prettyRef = "feat/exactly14",
       .title = std::string(40, 'T'),
       .status = "success",
       .event = "push",
       .htmlUrl = ""},
      {.id = 2,
       .indexInRepo = 863,
       .prettyRef = "feat/fifteen-15",
       .title = std::string(41, 'U'),
       .status = "failure",
       .event = "pull_request",
       .htmlUrl = ""},
      {.id = 3,
       .indexInRepo = 9,
       .prettyRef = "#42",
       .title = "Ünïcödé title",
       .status = "waiting-for-runner",
       .event = "",
       .htmlUrl = ""},
      {.id = 4,
       .indexInRepo = 10000001,
       .prettyRef = "fix/éééééé",
       .title = std::string(38, 'x') + "éé",
       .status = "réussi",
       .event = "push",
       .htmlUrl = ""},
  };
  const std::string want =
      "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n" +
      "862    success      feat/exactly14 push       " + std::string(40, 'T') + "\n" +
      "863    failure      feat/fifteen-… pull_request " + std::string(39, 'U') + "…\n" +
      "9      waiting-for-runner #42                       Ünïcödé title\n" +
      // A cut inside "é" leaves one stray byte, shown as one U+FFFD.
      "10000001 réussi       fix/éééé\uFFFD…     push       " + std::string(38, 'x') + "\uFFFD…\n";
  EXPECT_EQ(render(runs, printRuns), want);
  // An empty list still prints head and rule.
  EXPECT_EQ(render(std::vector<workflowRun>{}, printRuns),
            "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n");
}

TEST(DisplayText, ShowsControlsAndInvalidBytesAsReplacements) {
  // Each bad byte gives its own replacement, while the two bytes of U+009B are one character and
  // give one. The literal is split after \x9b because a hex escape would otherwise take the "2" as
  // a further digit. The NUL case passes its length, as the string would end at the NUL without
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ünïcödé ☑ \uFFFD", "plain ünïcödé ☑ \uFFFD"},
      {"\x1b[2Jcleared", "\uFFFD[2Jcleared"},                 // ESC (C0)
      {"\x1b]0;owned\x07title", "\uFFFD]0;owned\uFFFDtitle"}, // OSC ... BEL
      {"a\tb\r\nc", "a\uFFFDb\uFFFD\uFFFDc"},                 // tab and line ends
      {"del\x7f", "del\uFFFD"},                               // DEL
      {"csi\xc2\x9b"
       "2J",
       "csi\uFFFD"
       "2J"},                             // C1 CSI, U+009B
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},   // U+00A0 is no control
      {"bad\xff\xc3", "bad\uFFFD\uFFFD"}, // invalid bytes
      {std::string("nul\0", 4), "nul\uFFFD"},
  };
  for (const auto &[raw, shown] : cases)
    EXPECT_EQ(displayText(raw), shown) << raw;
}

TEST(Tables, EveryServerTextIsCleaned) {
  // Six characters before and after cleaning. With its leading letter a field has seven, so the
  // status column of 12 gets 5 spaces of padding and one as separator. The spaces expected below
  // show that padding counts each replacement as one character, not as its three bytes.
  const std::string esc = "\x1b]0;x\x07";
  const std::vector<workflowRun> runs = {{.id = 1,
                                          .indexInRepo = 2,
                                          .prettyRef = "r" + esc,
                                          .title = "t" + esc,
                                          .status = "s" + esc,
                                          .event = "e" + esc,
                                          .htmlUrl = ""}};
  const std::vector<ciTask> tasks = {{.id = 3,
                                      .name = "n" + esc,
                                      .runNumber = 2,
                                      .headBranch = "",
                                      .status = "s" + esc,
                                      .displayTitle = ""}};
  const std::vector<workflowFile> files = {{.name = "f" + esc, .path = "p" + esc}};
  const std::string shown = "\uFFFD]0;x\uFFFD";
  EXPECT_EQ(firstRow(render(runs, printRuns)),
            "2      s" + shown + "      r" + shown + "        e" + shown + "    t" + shown + "\n");
  EXPECT_EQ(firstRow(render(tasks, printTaskList)),
            "3        s" + shown + "      n" + shown + "\n");
  EXPECT_EQ(firstRow(render(files, printWorkflows)),
            "f" + shown + std::string(34, ' ') + "p" + shown + "\n");
}

TEST(TaskTable, NothingIsCut) {
  const std::vector<ciTask> tasks = {
      {.id = 1326,
       .name = "test",
       .runNumber = 862,
       .headBranch = "",
       .status = "success",
       .displayTitle = ""},
      {.id = 123456789,
       .name = "build (linux, " + std::string(60, 'n') + ")",
       .runNumber = 862,
       .headBranch = "",
       .status = "cancelled-by-user",
       .displayTitle = ""},
      {.id = 7,
       .name = "lint",
       .runNumber = 862,
       .headBranch = "",
       .status = "échec",
       .displayTitle = ""},
  };
  // The nine-digit id and the long status exceed their columns of 8 and 12, yet one space still
  // separates them from what follows. "échec" is padded as five characters although it has six
  // bytes.
  EXPECT_EQ(render(tasks, printTaskList),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                "1326     success      test\n" + "123456789 cancelled-by-user build (linux, " +
                std::string(60, 'n') + ")\n" + "7        échec        lint\n");
}

TEST(WorkflowTable, LongNamesPushThePath) {
  // 45 characters against a column of 40, so the name is printed whole and only one space
  // separates it from the path.
  const std::string longName = std::string(42, 'w') + ".ym";
  const std::vector<workflowFile> files = {
      {.name = "ci.yml", .path = ".forgejo/workflows/ci.yml"},
      {.name = longName, .path = ".forgejo/workflows/" + longName},
      {.name = "überprüfung.yml", .path = ".forgejo/workflows/überprüfung.yml"},
  };
  // The path starts after 41 characters: 6 + 35 for "ci.yml" and 15 + 26 for "überprüfung.yml",
  // whose 17 bytes do not count.
  EXPECT_EQ(render(files, printWorkflows),
            std::string("FILE") + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" +
                "ci.yml" + std::string(35, ' ') + ".forgejo/workflows/ci.yml\n" + longName +
                " .forgejo/workflows/" + longName + "\n" + "überprüfung.yml" +
                std::string(26, ' ') + ".forgejo/workflows/überprüfung.yml\n");
}

} // namespace
} // namespace quarn::ci
