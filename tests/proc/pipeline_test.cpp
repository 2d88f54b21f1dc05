/*
 * Runs short pipelines of real programs through runPipeline and checks what comes out or which
 * error is given. Most stages are built by shell(), and collect() gathers the last stage's output
 * through a sink, so a test sees one whole string or one error. A stage's step name is the prefix
 * of its error, which is how the tests tell whose failure was reported.
 */
#include "proc/pipeline.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quarn::proc {
namespace {

PipelineStage shell(std::string script, std::string step) {
  return {.launch = {.argv = {"sh", "-c", std::move(script)}}, .step = std::move(step)};
}

// Everything the last stage wrote, or the pipeline's error.
Result<std::string> collect(const std::vector<PipelineStage> &stages) {
  std::string out;
  auto ok = runPipeline(stages, [&](std::string_view chunk) -> Result<void> {
    EXPECT_LE(chunk.size(), kPipelineChunk);
    out.append(chunk);
    return {};
  });
  if (!ok) return fail(ok.error());
  return out;
}

TEST(Pipeline, JoinsTheStagesAndHandsOnTheLastOnesOutput) {
  // A million bytes is more than a pipe holds by default, so the output comes whole only if the
  // stages and the sink run side by side.
  auto out = collect({shell("head -c 1000000 /dev/zero", "zeros"),
                      {.launch = {.argv = {"tr", "\\000", "x"}}, .step = "tr"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string(1000000, 'x'));
  // read meets the end of input at once and leaves line empty; an inherited terminal would make it
  // wait for typing.
  EXPECT_EQ(*collect({shell("read line; echo \"[$line]\"", "first")}), "[]\n")
      << "the first stage reads nothing";
}

TEST(Pipeline, ReportsTheFirstStageThatFailedOnItsOwn) {
  struct Case {
    const char *first;
    const char *second;
    const char *error; // "" for success
  };
  // exec puts yes in the shell's place, so the broken pipe ends the stage itself by a signal; a
  // shell in between would turn it into an exit status.
  const Case cases[] = {
      {"echo hi", "cat", ""},
      {"exit 3", "cat", "a: exit status 3"},
      {"exit 3", "exit 4", "a: exit status 3"},
      {"kill -TERM $$", "cat", "a: signal: terminated"},
      // yes dies of the pipe b stopped reading; b's failure is the news.
      {"exec yes", "exit 4", "b: exit status 4"},
      // b ended well without reading all: a's broken pipe is reported.
      {"exec yes", "head -c 1 >/dev/null", "a: signal: broken pipe"},
  };
  for (const Case &c : cases) {
    auto out = collect({shell(c.first, "a"), shell(c.second, "b")});
    EXPECT_EQ(out ? "" : out.error().message(), c.error) << c.first << " | " << c.second;
  }
}

TEST(Pipeline, LooksUpEveryProgramBeforeStartingAny) {
  quarn::testing::TempDir dir;
  const auto marker = dir.path() / "started";
  auto out = collect({shell("touch '" + marker.string() + "'", "a"),
                      {.launch = {.argv = {"quarn-no-such-tool"}}, .step = "b"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "b: exec: \"quarn-no-such-tool\": executable file not found in $PATH");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Pipeline, ASinkErrorStopsEndlessStages) {
  int chunks = 0;
  // b passes on ten bytes, then sleeps with its end of the pipe open, so yes blocks instead of
  // dying. Neither stage ends soon by itself, and the test finishes quickly only if the sink's
  // error stops both.
  auto ok = runPipeline({shell("exec yes", "a"), shell("head -c 10; exec sleep 600", "b")},
                        [&](std::string_view) -> Result<void> {
                          ++chunks;
                          return fail("output closed");
                        });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "output closed");
  EXPECT_EQ(chunks, 1);
}

} // namespace
} // namespace quarn::proc
