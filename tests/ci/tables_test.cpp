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
  return table.substr(table.find('\n', table.find('\n') + 1) + 1);
}

TEST(RunTable, PadsByCharactersAndCutsByBytes) {
  const std::vector<workflowRun> runs = {
      {.ID = 1,
       .IndexInRepo = 862,
       .PrettyRef = "feat/exactly14",
       .Title = std::string(40, 'T'),
       .Status = "success",
       .Event = "push",
       .HTMLURL = ""},
      {.ID = 2,
       .IndexInRepo = 863,
       .PrettyRef = "feat/fifteen-15",
       .Title = std::string(41, 'U'),
       .Status = "failure",
       .Event = "pull_request",
       .HTMLURL = ""},
      {.ID = 3,
       .IndexInRepo = 9,
       .PrettyRef = "#42",
       .Title = "Ünïcödé title",
       .Status = "waiting-for-runner",
       .Event = "",
       .HTMLURL = ""},
      {.ID = 4,
       .IndexInRepo = 10000001,
       .PrettyRef = "fix/éééééé",
       .Title = std::string(38, 'x') + "éé",
       .Status = "réussi",
       .Event = "push",
       .HTMLURL = ""},
  };
  const std::string want =
      "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n" +
      "862    success      feat/exactly14 push       " + std::string(40, 'T') + "\n" +
      "863    failure      feat/fifteen-… pull_request " + std::string(39, 'U') + "…\n" +
      "9      waiting-for-runner #42                       Ünïcödé title\n" +
      // A cut inside "é" leaves one stray byte, shown as one U+FFFD.
      "10000001 réussi       fix/éééé\uFFFD…     push       " + std::string(38, 'x') + "\uFFFD…\n";
  EXPECT_EQ(render(runs, printRuns), want);
  EXPECT_EQ(render(std::vector<workflowRun>{}, printRuns),
            "INDEX  STATUS       REF            EVENT      TITLE\n" + std::string(90, '-') + "\n");
}

TEST(DisplayText, ShowsControlsAndInvalidBytesAsReplacements) {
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
  const std::string esc = "\x1b]0;x\x07";
  const std::vector<workflowRun> runs = {{.ID = 1,
                                          .IndexInRepo = 2,
                                          .PrettyRef = "r" + esc,
                                          .Title = "t" + esc,
                                          .Status = "s" + esc,
                                          .Event = "e" + esc,
                                          .HTMLURL = ""}};
  const std::vector<ciTask> tasks = {{.ID = 3,
                                      .Name = "n" + esc,
                                      .RunNumber = 2,
                                      .HeadBranch = "",
                                      .Status = "s" + esc,
                                      .DisplayTitle = ""}};
  const std::vector<workflowFile> files = {{.Name = "f" + esc, .Path = "p" + esc}};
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
      {.ID = 1326,
       .Name = "test",
       .RunNumber = 862,
       .HeadBranch = "",
       .Status = "success",
       .DisplayTitle = ""},
      {.ID = 123456789,
       .Name = "build (linux, " + std::string(60, 'n') + ")",
       .RunNumber = 862,
       .HeadBranch = "",
       .Status = "cancelled-by-user",
       .DisplayTitle = ""},
      {.ID = 7,
       .Name = "lint",
       .RunNumber = 862,
       .HeadBranch = "",
       .Status = "échec",
       .DisplayTitle = ""},
  };
  EXPECT_EQ(render(tasks, printTaskList),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                "1326     success      test\n" + "123456789 cancelled-by-user build (linux, " +
                std::string(60, 'n') + ")\n" + "7        échec        lint\n");
}

TEST(WorkflowTable, LongNamesPushThePath) {
  const std::string longName = std::string(42, 'w') + ".ym";
  const std::vector<workflowFile> files = {
      {.Name = "ci.yml", .Path = ".forgejo/workflows/ci.yml"},
      {.Name = longName, .Path = ".forgejo/workflows/" + longName},
      {.Name = "überprüfung.yml", .Path = ".forgejo/workflows/überprüfung.yml"},
  };
  EXPECT_EQ(render(files, printWorkflows),
            std::string("FILE") + std::string(37, ' ') + "PATH\n" + std::string(80, '-') + "\n" +
                "ci.yml" + std::string(35, ' ') + ".forgejo/workflows/ci.yml\n" + longName +
                " .forgejo/workflows/" + longName + "\n" + "überprüfung.yml" +
                std::string(26, ' ') + ".forgejo/workflows/überprüfung.yml\n");
}

} // namespace
} // namespace quarn::ci
