#include "core/log.hpp"

#include <sstream>
#include <string>
#include <vector>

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

} // namespace
} // namespace quarn
