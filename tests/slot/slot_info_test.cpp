/*
 * Checks how a slot's name and port come from a directory path, and which spelling of the working
 * directory is used for that. The path tests are pure string work on made-up paths. The fixture
 * tests need real directories, because $PWD is preferred just when it leads to the same place as
 * the real path.
 */
#include "slot/slot_info.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quarn::slot {
namespace {

namespace fs = std::filesystem;

// The port is 64 bits wide because the expected values go beyond the 16-bit range.
struct MatchCase {
  const char *path;
  const char *name;
  std::int64_t port;
};

TEST(SlotIdentity, ReadsTheInnermostMatchingComponent) {
  // The port is 19998 plus the number: slot 2 gives 20000, and 70000 gives 89998 with no upper
  // limit applied. The number may have a sign, a leading space or zeros and ends at the first
  // other character, so "3-old" counts as 3, while the name stays as written. An inner component
  // with 0 or a negative number is passed over for an outer match.
  const MatchCase cases[] = {
      {"/home/u/quarn-slot-1", "quarn-slot-1", 19999},
      {"/home/u/quarn-slot-2/pkg/x", "quarn-slot-2", 20000},
      {"/a/quarn-slot-2/b/quarn-slot-1", "quarn-slot-1", 19999},
      {"/w/quarn-slot-1/nested/quarn-slot-3/src", "quarn-slot-3", 20001},
      {"/a/quarn-slot-1/quarn-slot-0", "quarn-slot-1", 19999},
      {"/a/quarn-slot-1/quarn-slot--4", "quarn-slot-1", 19999},
      {"/a/quarn-slot-3-old", "quarn-slot-3-old", 20001},
      {"/a/quarn-slot-03", "quarn-slot-03", 20001},
      {"/a/quarn-slot-+5", "quarn-slot-+5", 20003},
      {"/a/quarn-slot- 7", "quarn-slot- 7", 20005},
      {"/a/quarn-slot-4/", "quarn-slot-4", 20002},
      {"/a/quarn-slot-4//x/", "quarn-slot-4", 20002},
      {"quarn-slot-6/src", "quarn-slot-6", 20004},
      {"/a/quarn-slot-70000", "quarn-slot-70000", 89998},
      {"/a/quarn-slot-9223372036854000000", "quarn-slot-9223372036854000000", 9223372036854019998},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto info = slotInfoFromPath(c.path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->port, c.port);
  }
}

TEST(SlotIdentity, NonMatchingPathsNameThePathPassedIn) {
  // The prefix is case-sensitive and must start the component. 9223372036854775808 is one more
  // than a signed 64-bit integer can hold.
  const char *const paths[] = {
      "/a/quarn-slot-0",
      "/a/quarn-slot--4",
      "/a/quarn-slot-x",
      "/a/quarn-slot-",
      "/a/Quarn-slot-1",
      "/a/my-quarn-slot-1",
      "/a/quarn-slot-9223372036854775808",
      "/a/quarn-slot-99999999999999999999/b",
      "/",
      "",
      "relative/dir",
  };
  for (const char *path : paths) {
    SCOPED_TRACE(path);
    auto info = slotInfoFromPath(path);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(),
              std::string("not inside a quarn-slot-N worktree (current path: ") + path + ")");
  }
}

class WorkingDirectory : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root_ / "plain" / "src");
    // One directory gets two names, and just the link's name holds a slot number.
    fs::create_directory_symlink(root_ / "plain", root_ / "quarn-slot-5");
  }
  quarn::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path root_ = dir_.path();
};

TEST_F(WorkingDirectory, PwdNamingTheSameDirectoryWins) {
  const std::string real = (root_ / "plain" / "src").string();
  const std::string viaLink = (root_ / "quarn-slot-5" / "src").string();
  EXPECT_EQ(chooseWorkingDirectory(real, viaLink), viaLink);
  auto info = slotInfoFromPath(chooseWorkingDirectory(real, viaLink));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "quarn-slot-5");
  EXPECT_EQ(info->port, 20003);
}

TEST_F(WorkingDirectory, PwdIsIgnoredWhenItDoesNotFit) {
  const std::string real = (root_ / "plain" / "src").string();
  const std::optional<std::string> ignored[] = {
      std::nullopt,
      std::string(),
      (root_ / "quarn-slot-5").string(), // another directory
      (root_ / "missing").string(),      // nothing there
      std::string("quarn-slot-5/src"),   // relative
  };
  for (const auto &pwd : ignored) {
    SCOPED_TRACE(pwd.value_or("<unset>"));
    EXPECT_EQ(chooseWorkingDirectory(real, pwd), real);
  }
}

} // namespace
} // namespace quarn::slot
