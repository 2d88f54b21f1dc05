/*
 * Pins how text becomes roff source, from the escaping of one string, through the quoting of a
 * request argument, to the conversion of a whole help text. The last brings the escaping together
 * with paragraph breaks and literal blocks.
 */
#include "cli/roff.hpp"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

TEST(Roff, EscapesText) {
  // A dot or quote is special to roff at the start of a line, so \& is expected there but not in
  // mid-sentence.
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain words", "plain words"},
      {"--dispatcher-url", "\\-\\-dispatcher\\-url"},
      {"run \\", "run \\e"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'starts with a quote", "\\&'starts with a quote"},
      {"in. the middle's fine", "in. the middle's fine"},
      {"grep \xE2\x80\x94 the listener", "grep \\[u2014] the listener"},
      {"\xF0\x9F\x98\x80", "\\[u1F600]"},
      {"bad \xFF byte", "bad \\[uFFFD] byte"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(roffEscape(c.in), c.want) << c.in;
  }
}

TEST(Roff, QuotesRequestArguments) {
  EXPECT_EQ(roffQuoted("QUARN-AGENT"), "\"QUARN\\-AGENT\"");
  EXPECT_EQ(roffQuoted("say \"hi\""), "\"say \\(dqhi\\(dq\"");
}

TEST(Roff, TurnsHelpIntoParagraphsAndIndentedBlocks) {
  // The block's two-space indent is taken off, so four spaces before --repo become two; a tab
  // counts as an indent too. A line back at the margin closes the block and opens a new .PP, even
  // without a blank line between.
  EXPECT_EQ(roffParagraphs("Starts a listener.\n"
                           "Registers on start.\n"
                           "\n"
                           "Examples:\n"
                           "  quarn dispatcher run \\\n"
                           "    --repo a/b\n"
                           "After the block.\n"
                           "\n"
                           "\tsource <(quarn completion bash)\n"
                           "\n"
                           ".dot\n"),
            ".PP\n"
            "Starts a listener.\n"
            "Registers on start.\n"
            ".PP\n"
            "Examples:\n"
            ".RS 4\n"
            ".nf\n"
            "quarn dispatcher run \\e\n"
            "  \\-\\-repo a/b\n"
            ".fi\n"
            ".RE\n"
            ".PP\n"
            "After the block.\n"
            ".PP\n"
            ".RS 4\n"
            ".nf\n"
            "source <(quarn completion bash)\n"
            ".fi\n"
            ".RE\n"
            ".PP\n"
            "\\&.dot\n");
  EXPECT_EQ(roffParagraphs(""), "");
}

} // namespace
} // namespace quarn::cli
