#include "core/secret.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quarn {
namespace {

TEST(SecretFile, OneLineReadableByItsOwnerOnly) {
  testing::TempDir dir;
  const struct {
    const char *name;
    std::string content;
    mode_t mode;
    std::string want; // the key, or the start of the error
    bool ok;
  } cases[] = {
      {"plain", "k3y\n", 0600, "k3y", true},
      {"no newline, blanks around", "  k3y \r\n", 0400, "k3y", true},
      {"first line only", "k3y\nsecond\n", 0600, "k3y", true},
      {"empty", "", 0600, "secret file {} is empty", false},
      {"only a newline", "\n", 0600, "secret file {} is empty", false},
      {"group may read", "k3y\n", 0640, "secret file {} is readable by group or others", false},
      {"others may read", "k3y\n", 0604, "secret file {} is readable by group or others", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, c.content).string();
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto key = readSecretFile(path);
    if (c.ok) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.want);
      continue;
    }
    ASSERT_FALSE(key);
    std::string want = c.want;
    want.replace(want.find("{}"), 2, path);
    EXPECT_TRUE(key.error().message().starts_with(want)) << key.error().message();
  }
  auto missing = readSecretFile((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/none"), std::string::npos);
  auto none = readKey("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(SecretKey, MaskedAddedAndRedacted) {
  EXPECT_EQ(maskKey("http://h:1/wakeup?key=abc"), "http://h:1/wakeup?key=…");
  EXPECT_EQ(maskKey("http://h:1/wakeup?a=1&key=abc&b=2#f"), "http://h:1/wakeup?a=1&key=…&b=2#f");
  EXPECT_EQ(maskKey("http://h:1/wakeup"), "http://h:1/wakeup");
  EXPECT_EQ(withKey("http://h/wakeup", ""), "http://h/wakeup");
  EXPECT_EQ(withKey("http://h/wakeup", "a b/+"), "http://h/wakeup?key=a%20b%2F%2B");
  EXPECT_EQ(withKey("http://h/wakeup?x=1", "k"), "http://h/wakeup?x=1&key=k");
  EXPECT_EQ(redact("POST \"http://h/wakeup?key=a%20b%2F%2B\": refused; a b/+", "a b/+"),
            "POST \"http://h/wakeup?key=…\": refused; …");
  EXPECT_EQ(redact("nothing here", ""), "nothing here");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

} // namespace
} // namespace quarn
