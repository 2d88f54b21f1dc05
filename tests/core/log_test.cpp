#include "core/log.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "core/fd_stream.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Log, TimestampShape) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 4;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  EXPECT_EQ(logTimestamp(std::mktime(&t)), "2026/12/05 09:04:05 ");
}

TEST(Log, WriterGetsWholeLines) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.printf("dispatcher: slot {} free", "quarn-slot-1");
  logger.line("already ends\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" dispatcher: slot quarn-slot-1 free\n")) << lines[0];
  EXPECT_EQ(lines[0].size(), 20 + std::string("dispatcher: slot quarn-slot-1 free\n").size());
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
}

TEST(Log, StreamLoggerWritesToTheStream) {
  std::ostringstream out;
  const Logger logger = Logger::toStream(out);
  logger.line("a");
  logger.line("b");
  EXPECT_EQ(out.str().size(), 2 * (20 + 2u));
}

// A field from an event cannot start a line of its own or reach a terminal
// raw: the whole message stays one line, its controls escaped.
TEST(Log, AForgedLineStaysInsideItsOwnLine) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.printf("dispatcher: ignoring event repo={}",
                "a/b\n2026/12/05 09:04:05 dispatcher: dispatched issue=1\r\x1b[2J\x7f\t\u009b");
  logger.line("kept: caf\u00e9 \\n as written\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "dispatcher: ignoring event repo=a/b\\n2026/12/05 09:04:05 "
                                 "dispatcher: dispatched issue=1\\r\\x1b[2J\\x7f\\t\\u009b\n");
  EXPECT_EQ(lines[1].substr(20), "kept: caf\u00e9 \\n as written\n");
}

// A direction override from an event could make a log line read in
// another order than it was written: the bidirectional embeddings, overrides and isolates are
// escaped like the other controls; their neighbours and cut-off sequences are kept as they are.
TEST(Log, BidirectionalControlsAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\u202a", "\\u202a"}, // left-to-right embedding
      {"\u202b", "\\u202b"}, // right-to-left embedding
      {"\u202c", "\\u202c"}, // pop directional formatting
      {"\u202d", "\\u202d"}, // left-to-right override
      {"\u202e", "\\u202e"}, // right-to-left override
      {"\u2066", "\\u2066"}, // left-to-right isolate
      {"\u2067", "\\u2067"}, // right-to-left isolate
      {"\u2068", "\\u2068"}, // first strong isolate
      {"\u2069", "\\u2069"}, // pop directional isolate
      {"user=\u202eexe.txt", "user=\\u202eexe.txt"},
      {"a\u2067b\u2069c\n", "a\\u2067b\\u2069c\\n"},
      {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"}, // neighbours
      {"\u2014 \u2026 \u20ac", "\u2014 \u2026 \u20ac"},         // common punctuation
      {"\xe2\x80", "\xe2\x80"},                                 // cut off
      {"\xe2", "\xe2"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(escapeControls(c.in), c.out) << c.in;
}

// Nobody reads the pipe: logging still returns at once, the lines beyond
// the buffer are dropped, and once the pipe is read the count is logged.
TEST(Log, AStalledReaderNeverHoldsUpTheLoggerAndDropsAreCounted) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  std::thread reader;
  {
    FdOStream stream(fds[1]);
    {
      const Logger logger(bufferedWriter(stream, true, 64 * 1024, std::chrono::seconds(20)));
      const std::string filler(200, 'x');
      // Far more than the pipe and the buffer hold together: were a call to
      // wait on the pipe, this loop would never end.
      for (int i = 0; i < 20000; ++i)
        logger.printf("line {} {}", i, filler);
      reader = std::thread([&all, fd = fds[0]] {
        char buf[65536];
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          all.append(buf, static_cast<std::size_t>(n));
        }
      });
      logger.line("last");
    } // the last copy waits until what is buffered is written
    stream.flush();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(all.find(" line 0 "), std::string::npos);
  EXPECT_NE(all.find(" log: dropped "), std::string::npos);
  std::size_t lines = 0;
  for (const char c : all)
    lines += c == '\n' ? 1 : 0;
  EXPECT_LT(lines, 20000u);
}

// A stream that takes its time over every write, as a slow reader does.
class SlowBuffer : public std::streambuf {
public:
  [[nodiscard]] std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

protected:
  std::streamsize xsputn(const char *data, std::streamsize n) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

private:
  mutable std::mutex mu_;
  std::string text_;
};

// A copy of the writer held elsewhere (a thread finishing a request after
// the command returned) keeps its buffer open: the entry point's drain still
// sees its last lines written before the process ends.
TEST(Log, DrainingWaitsForTheLinesOfAWriterStillHeld) {
  SlowBuffer slow;
  std::ostream stream(&slow);
  auto held = std::make_unique<std::function<void(std::string_view)>>(
      bufferedWriter(stream, false, 64 * 1024, std::chrono::seconds(5)));
  (*held)("shutting down...\n");
  (*held)("deregistered\n");
  drainBufferedWriters(std::chrono::seconds(5));
  EXPECT_EQ(slow.text(), "shutting down...\nderegistered\n");
  held.reset();
}

// A server's thread may still hold a copy of the writer when a command
// ends: flush gets the lines out without waiting for that copy to go.
TEST(Log, FlushWritesWhatWasHandedOverWhileACopyLivesOn) {
  std::ostringstream stream;
  const BufferedWriter writer = startBufferedWriter(stream, false);
  const auto heldElsewhere = writer.write;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    (i % 2 == 0 ? writer.write : heldElsewhere)(line);
    expected += line;
  }
  writer.flush();
  EXPECT_EQ(stream.str(), expected);
  heldElsewhere("after the flush\n");
  writer.flush();
  EXPECT_EQ(stream.str(), expected + "after the flush\n");
}

} // namespace
} // namespace quarn
