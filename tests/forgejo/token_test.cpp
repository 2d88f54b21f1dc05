#include "forgejo/token.hpp"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "forgejo/tea_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quarn::forgejo {
namespace {

using quarn::testing::TempDir;

constexpr const char *kNoToken = "no token found; set FORGEJO_TOKEN or configure tea";
constexpr const char *kLinuxFile = ".config/tea/config.yml";
constexpr const char *kMacFile = "Library/Application Support/tea/config.yml";

// A login list as tea writes it, with the keys we do not read.
std::string teaFile(const std::vector<std::pair<std::string, std::string>> &logins) {
  std::string text = "logins:\n";
  for (const auto &[url, token] : logins) {
    text += "    - name: x\n      url: " + url + "\n      token: " + token +
            "\n      default: false\n      ssh_host: \"\"\n      insecure: false\n      user: ada\n"
            "      created: 1725012345\n";
  }
  return text + "preferences:\n    editor: false\n    flag_defaults:\n        remote: \"\"\n";
}

TEST(UrlHostName, DropsSchemePortUserAndBrackets) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://git.example.com", "git.example.com"},
      {"https://git.example.com/", "git.example.com"},
      {"https://forge.lab.example:3000", "forge.lab.example"},
      {"https://forge.lab.example:3000/sub/path?x=1", "forge.lab.example"},
      {"http://ada:secret@git.example.com:8080", "git.example.com"},
      {"https://[::1]:3000", "::1"},
      {"https://[fe80::1]", "fe80::1"},
      {"https://Git.Example.com", "Git.Example.com"},
      {"git.example.com", ""}, // no scheme: a relative path, no host
      {"https://host:port", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://git.exa mple.com", std::nullopt},
      {"https://git.example.com\n", std::nullopt},
  };
  for (const auto &[url, want] : cases)
    EXPECT_EQ(urlHostName(url), want) << url;
}

TEST(TeaConfig, ReadsLoginsAndRefusesWrongShapes) {
  auto sample = parseTeaConfig(
      teaFile({{"https://a.example", "tok-a"}, {"https://b.example:3000", "tok-b"}}));
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->logins.size(), 2u);
  EXPECT_EQ(sample->logins[1].url, "https://b.example:3000");
  EXPECT_EQ(sample->logins[1].token, "tok-b");

  // A key without a value is empty, not the text "null"; a quoted "null" is text.
  auto nulls = parseTeaConfig("logins:\n  - url: https://a.example\n    token:\n"
                              "  - url: https://b.example\n    token: \"null\"\n"
                              "  - url: https://c.example\n    token: 12345\n"
                              "  - url: https://d.example\n");
  ASSERT_TRUE(nulls);
  ASSERT_EQ(nulls->logins.size(), 4u);
  EXPECT_EQ(nulls->logins[0].token, "");
  EXPECT_EQ(nulls->logins[1].token, "null");
  EXPECT_EQ(nulls->logins[2].token, "12345");
  EXPECT_EQ(nulls->logins[3].token, ""); // an OAuth login keeps its token elsewhere

  EXPECT_TRUE(parseTeaConfig("")) << "an empty file has no logins";
  EXPECT_TRUE(parseTeaConfig("preferences:\n  editor: true\n"));
  for (const char *bad :
       {"logins: [\n", "just text", "logins:\n  url: https://a.example\n",
        "logins:\n  - https://a.example\n",
        "logins:\n  - url: https://a.example\n    token: [a, b]\n", "logins:\n\t- url: x\n",
        "logins:\n  - url: https://a.example\n    token: old\n    token: new\n",
        "logins: []\nlogins:\n  - url: https://a.example\n    token: a\n"}) {
    EXPECT_FALSE(parseTeaConfig(bad)) << bad;
  }
}

struct TokenLookup : ::testing::Test {
  TempDir home;
  TokenEnvironment env{std::nullopt, home.path().string(), std::nullopt};
};

TEST_F(TokenLookup, EnvironmentTokenWinsUnlessEmpty) {
  home.write(kLinuxFile, teaFile({{"https://forge.test", "from-file"}}));
  env.forgejoToken = " from env ";
  EXPECT_EQ(resolveToken("forge.test", env).value(), " from env ");
  env.forgejoToken = "";
  EXPECT_EQ(resolveToken("forge.test", env).value(), "from-file");
  env.forgejoToken.reset();
  EXPECT_EQ(resolveToken("forge.test", env).value(), "from-file");
  EXPECT_EQ(resolveToken("other.test", env).error().message(), kNoToken);
}

TEST_F(TokenLookup, SecondFileServesWhenFirstIsMissingOrInvalid) {
  home.write(kMacFile, teaFile({{"https://forge.test", "from-mac"}}));
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "from-mac");
  home.write(kLinuxFile, "logins: [\n  - url: https://forge.test\n");
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "from-mac");
  home.write(kLinuxFile, teaFile({{"https://other.test", "other"}}));
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "from-mac") << "no match in the first file";
}

TEST_F(TokenLookup, FilesThatAreNotSmallRegularFilesAreSkipped) {
  home.write(kMacFile, teaFile({{"https://forge.test", "from-mac"}}));
  const auto file = home.path() / kLinuxFile;
  std::filesystem::create_directories(file.parent_path());
  // A valid login padded with a YAML comment to the given size.
  const auto padded = [](std::size_t size) {
    std::string text = teaFile({{"https://forge.test", "from-linux"}}) + "#";
    return text + std::string(size - text.size(), 'x');
  };
  struct Case {
    const char *what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a directory", [&] { std::filesystem::create_directory(file); }},
      {"one byte over 1 MiB", [&] { home.write(kLinuxFile, padded(kMaxTeaConfigBytes + 1)); }},
  };
  for (const Case &c : cases) {
    std::filesystem::remove_all(file);
    c.make();
    EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "from-mac") << c.what;
  }
  std::filesystem::remove_all(file);
  home.write(kLinuxFile, padded(kMaxTeaConfigBytes));
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "from-linux") << "exactly 1 MiB is read";
}

TEST_F(TokenLookup, HostMatchesByteForByteWithoutPort) {
  home.write(kLinuxFile, teaFile({{"https://Forge.test", "upper"},
                                  {"https://forge.test:port", "junk"},
                                  {"https://forge.test:3000", "with-port"}}));
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "with-port");
  EXPECT_EQ(tokenFromTeaConfig("Forge.test", env), "upper");
  EXPECT_EQ(tokenFromTeaConfig("forge.test:3000", env), "");
  EXPECT_EQ(tokenFromTeaConfig("FORGE.TEST", env), "");
}

TEST_F(TokenLookup, FirstMatchingLoginDecidesEvenWithoutToken) {
  home.write(kLinuxFile, "logins:\n  - url: https://forge.test\n    token:\n"
                         "  - url: https://forge.test\n    token: second\n");
  home.write(kMacFile, teaFile({{"https://forge.test", "mac"}}));
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "");
  EXPECT_EQ(resolveToken("forge.test", env).error().message(), kNoToken);
}

TEST_F(TokenLookup, XdgConfigHomeIsTriedFirst) {
  TempDir xdg;
  home.write(kLinuxFile, teaFile({{"https://forge.test", "home"}}));
  xdg.write("tea/config.yml", teaFile({{"https://forge.test", "xdg"}}));
  env.xdgConfigHome = xdg.path().string();
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "xdg");
  env.xdgConfigHome = "relative/dir"; // tea ignores a relative XDG_CONFIG_HOME
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "home");

  const std::string h = home.path().string();
  env.xdgConfigHome = h + "/.config/";
  EXPECT_EQ(teaConfigCandidates(env),
            (std::vector<std::string>{h + "/.config/tea/config.yml",
                                      h + "/Library/Application Support/tea/config.yml"}));
}

TEST_F(TokenLookup, NoHomeMeansNoToken) {
  home.write(kLinuxFile, teaFile({{"https://forge.test", "home"}}));
  env.home.reset();
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "");
  env.home = "";
  EXPECT_EQ(tokenFromTeaConfig("forge.test", env), "");
}

TEST(TokenFromProcess, ReadsHomeAndForgejoToken) {
  TempDir home;
  home.write(kLinuxFile, teaFile({{"https://forge.test", "from-file"}}));
  testing::ScopedEnv scoped;
  scoped.set("HOME", home.path().string());
  scoped.unset("XDG_CONFIG_HOME");
  scoped.unset("FORGEJO_TOKEN");
  EXPECT_EQ(resolveToken("forge.test").value(), "from-file");
  scoped.set("FORGEJO_TOKEN", "env-token");
  EXPECT_EQ(resolveToken("forge.test").value(), "env-token");
}

TEST(TokenFromProcess, AProcessHoldingATokenDumpsNoCore) {
  // Allow core files first, so that the lookup has something to forbid.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max == 0) GTEST_SKIP() << "the hard core file limit is 0: no core to forbid";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &limit), 0);
#if defined(__linux__)
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
#endif
  testing::ScopedEnv scoped;
  scoped.set("FORGEJO_TOKEN", "env-token");
  ASSERT_TRUE(resolveToken("forge.test"));

  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &after), 0);
  EXPECT_EQ(after.rlim_cur, 0u);
  EXPECT_EQ(after.rlim_max, limit.rlim_max) << "the hard limit stays";
#if defined(__linux__)
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
#endif
}

} // namespace
} // namespace quarn::forgejo
