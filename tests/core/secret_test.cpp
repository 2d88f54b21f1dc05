/*
 * Covers how a key is read from disk and how it is kept out of text that people see.
 * readSecretFile takes the first line of a private file; readKey adds stricter rules about length
 * and a single line. The later tests put keys into URLs, and mask or redact them there and in
 * messages.
 */
#include "core/secret.hpp"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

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
    // chmod sets the exact mode, whatever the umask made of it when the file was created.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto key = readSecretFile(path);
    if (c.ok) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, c.want);
      continue;
    }
    ASSERT_FALSE(key);
    std::string want = c.want;
    // A failing case needs {} in its text: without it find() gives npos and replace() throws.
    want.replace(want.find("{}"), 2, path);
    EXPECT_TRUE(key.error().message().starts_with(want)) << key.error().message();
  }
  auto missing = readSecretFile((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/none"), std::string::npos);
  // An empty path means that no key is configured, which is a success with an empty key and not an
  // error.
  auto none = readKey("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// Every command and service reads a key here, so they agree on what a key
// file is: a regular file (opening a FIFO or a device never waits, and
// /dev/zero is not read), one line of at least 16 characters, readable by
// its owner only; errors name the file.
TEST(SecretFile, KeysAreOneLineOfSixteenCharactersInARegularFile) {
  testing::TempDir dir;
  const std::string key = "0123456789abcdef";
  // The check inside is an EXPECT because ASSERT returns without a value, which a lambda returning
  // a string cannot do.
  const auto file = [&](const std::string &name, const std::string &content, mode_t mode) {
    const std::string path = dir.write(name, content).string();
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the test.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = file("good", key + "\n", 0600);
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(good, link);
  // Links are followed and their target is judged: the link to the good file is accepted, this one
  // is refused like the FIFO itself.
  const std::string linkToFifo = (dir.path() / "link-to-fifo").string();
  std::filesystem::create_symlink(fifo, linkToFifo);
  const struct {
    const char *name;
    std::string path;
    std::string want; // the key, or the error with {} for the path
    bool ok;
  } cases[] = {
      {"one line", good, key, true},
      {"no newline, CRLF or blanks", file("crlf", " " + key + "\r\n", 0400), key, true},
      {"a link to a good file", link, key, true},
      {"two lines", file("two", key + "\n" + key + "\n", 0600),
       "key file {} holds more than one line", false},
      {"a blank line after it", file("blank", key + "\n\n", 0600),
       "key file {} holds more than one line", false},
      {"short", file("short", "0123456789abcde\n", 0600),
       "key file {} holds a key of 15 characters; a key has at least 16", false},
      {"empty", file("empty", "\n", 0600), "secret file {} is empty", false},
      {"mode 0644", file("open", key + "\n", 0644),
       "secret file {} is readable by group or others (mode 644); chmod 600 it", false},
      {"/dev/zero", "/dev/zero", "secret file {} is not a regular file", false},
      {"a FIFO", fifo, "secret file {} is not a regular file", false},
      {"a link to a FIFO", linkToFifo, "secret file {} is not a regular file", false},
      {"missing", (dir.path() / "none").string(),
       "reading secret file {}: No such file or directory", false},
      {"too large", file("large", std::string(65 * 1024, 'k'), 0600), "secret file {} is too large",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto read = readKey(c.path);
    if (c.ok) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, c.want);
      continue;
    }
    ASSERT_FALSE(read);
    std::string want = c.want;
    want.replace(want.find("{}"), 2, c.path);
    // The whole message is compared here, including the mode and the advice, where the test above
    // looks at its start.
    EXPECT_EQ(read.error().message(), want);
  }
}

TEST(SecretKey, AKeyInAUrlIsRedactedAsWrittenAndDecoded) {
  // In a query %2F stands for "/" and "+" for a blank, so the same key can turn up in a message in
  // two spellings, and both must go.
  const std::string url = "http://h:1/wakeup?a=1&key=sw33p%2Fk3y+0123456789";
  EXPECT_EQ(redactUrlKey("echo sw33p%2Fk3y+0123456789 and sw33p/k3y 0123456789", url),
            "echo … and …");
  EXPECT_EQ(redactUrlKey("nothing to hide", "http://h/wakeup"), "nothing to hide");
}

TEST(SecretKey, MaskedAddedAndRedacted) {
  EXPECT_EQ(maskKey("http://h:1/wakeup?key=abc"), "http://h:1/wakeup?key=…");
  // Just the value of key is hidden; the other parameters and the fragment stay readable.
  EXPECT_EQ(maskKey("http://h:1/wakeup?a=1&key=abc&b=2#f"), "http://h:1/wakeup?a=1&key=…&b=2#f");
  EXPECT_EQ(maskKey("http://h:1/wakeup"), "http://h:1/wakeup");
  EXPECT_EQ(withKey("http://h/wakeup", ""), "http://h/wakeup");
  // Characters with a meaning in a query are percent-encoded. A bare "+" would be read back as a
  // blank, so it becomes %2B.
  EXPECT_EQ(withKey("http://h/wakeup", "a b/+"), "http://h/wakeup?key=a%20b%2F%2B");
  EXPECT_EQ(withKey("http://h/wakeup?x=1", "k"), "http://h/wakeup?x=1&key=k");
  // redact() is given the plain key but must find its encoded form in the URL as well.
  EXPECT_EQ(redact("POST \"http://h/wakeup?key=a%20b%2F%2B\": refused; a b/+", "a b/+"),
            "POST \"http://h/wakeup?key=…\": refused; …");
  // An empty key matches at every position of a text, so it has to leave the text alone.
  EXPECT_EQ(redact("nothing here", ""), "nothing here");
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // A key that is a prefix of the other is not equal to it.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
}

} // namespace
} // namespace quarn
