#include "dispatcher/doctor.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net/headers.hpp"
#include "slot/messages.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

constexpr char kForgejo[] = "http://forgejo.test";
constexpr char kRelay[] = "http://relay.test";
constexpr char kSlot[] = "http://slot-1.test:19999";

// A set-up where everything answers as it should: Forgejo knows the token
// and the repository, the relay answers (404 at its root, which counts),
// and slot-1's listener reports slot-1.
struct World {
  World() {
    http.answer(std::string(kForgejo) + "/api/v1/user", 200, R"({"id":1,"login":"ada"})");
    http.answer(std::string(kForgejo) + "/api/v1/repos/team/service", 200, R"({"id":9})");
    http.answer(std::string(kSlot) + "/healthz", 200, slot::writeIdentityReply("slot-1"));
    options.run.repo = "team/service";
    options.run.relay = kRelay;
    options.run.forgejoUrl = kForgejo;
    options.run.slots = {std::string("slot-1=") + kSlot};
    env.http = &http;
    env.tokenEnvironment = {
        .forgejoToken = "t0ken", .home = home.path().string(), .xdgConfigHome = std::nullopt};
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const CheckResult &check : runDoctorChecks(options, env))
      out.push_back(formatCheck(check));
    return out;
  }

  // The requests that went to Forgejo.
  std::vector<net::HttpRequest> forgejoRequests() const {
    std::vector<net::HttpRequest> out;
    for (const net::HttpRequest &request : http.requests) {
      if (request.url.starts_with(kForgejo)) out.push_back(request);
    }
    return out;
  }

  std::string path(const char *relative) const { return (home.path() / relative).string(); }

  quarn::testing::ScriptedHttp http;
  quarn::testing::TempDir home;
  DoctorOptions options;
  DoctorEnvironment env;
};

constexpr char kKeyFix[] =
    "write a key of at least 16 characters on one line of the file and chmod 600 it, or fix "
    "--key-file";

TEST(Doctor, AllOk) {
  World w;
  const auto keyFile = w.home.write("key", "s3cret-s3cret-s3cret\n");
  ::chmod(keyFile.c_str(), 0600);
  w.options.run.keyFile = keyFile.string();
  w.options.run.stateFile = w.path("state.json");
  w.options.run.allowUsers = {"ada,bob"};
  w.options.run.minPermission = "write";
  std::ostringstream out;
  ASSERT_TRUE(runDoctor(w.options, w.env, out));
  EXPECT_EQ(out.str(),
            std::string("ok   relay URL: http://relay.test\n"
                        "ok   forgejo URL: http://forgejo.test\n"
                        "ok   token: from FORGEJO_TOKEN\n"
                        "ok   forgejo account: the token belongs to ada\n"
                        "ok   repository: team/service is readable\n"
                        "ok   authors: allowed users=ada,bob min permission=write ignored "
                        "users=(none)\n"
                        "ok   relay: http://relay.test answers (HTTP 404)\n"
                        "ok   slot slot-1: http://slot-1.test:19999 answers as slot-1\n") +
                "ok   key file: " + keyFile.string() + " is readable by its owner only\n" +
                "ok   state file: " + w.options.run.stateFile + " will be created in " +
                w.home.path().string() + "\n");
  const auto asked = w.forgejoRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(net::findHeader(asked[0].headers, "Authorization"), "token t0ken");
  for (const net::HttpRequest &request : w.http.requests) {
    EXPECT_EQ(request.timeout, w.env.timeout) << request.url;
    EXPECT_EQ(request.maxBodyBytes, net::kMaxReplyBytes) << request.url;
  }
  EXPECT_FALSE(std::filesystem::exists(w.options.run.stateFile)) << "the check creates nothing";
}

// Where the token was found, as `dispatcher run` would find it; the token
// found is the one Forgejo is asked about.
TEST(Doctor, TokenLines) {
  struct Case {
    const char *name;
    std::function<void(World &)> setUp;
    std::function<std::string(const World &)> line;
    const char *sent; // the Authorization field of the question for the account; none: not asked
  };
  const Case cases[] = {
      {"--forgejo-token over everything",
       [](World &w) {
         w.options.run.forgejoToken = "fl4g";
         w.options.run.forgejoTokenFile = w.path("missing");
       },
       [](const World &) { return "ok   token: from --forgejo-token"; }, "token fl4g"},
      {"--forgejo-token-file over the environment",
       [](World &w) {
         const auto file = w.home.write("token", "f1le\n");
         ::chmod(file.c_str(), 0600);
         w.options.run.forgejoTokenFile = file.string();
       },
       [](const World &w) { return "ok   token: from --forgejo-token-file " + w.path("token"); },
       "token f1le"},
      {"a token file others may read",
       [](World &w) {
         const auto file = w.home.write("token", "f1le\n");
         ::chmod(file.c_str(), 0644);
         w.options.run.forgejoTokenFile = file.string();
       },
       [](const World &w) {
         return "FAIL token: secret file " + w.path("token") +
                " is readable by group or others (mode 644); chmod 600 it → put the token on one "
                "line of the file and chmod 600 it";
       },
       nullptr},
      {"the tea login for the host",
       [](World &w) {
         w.env.tokenEnvironment.forgejoToken.reset();
         w.home.write(".config/tea/config.yml",
                      "logins:\n  - name: team\n    url: http://forgejo.test\n    token: t3a\n");
       },
       [](const World &w) {
         return "ok   token: from the tea login for forgejo.test in " +
                w.path(".config/tea/config.yml");
       },
       "token t3a"},
      {"a tea login without a token",
       [](World &w) {
         w.env.tokenEnvironment.forgejoToken.reset();
         w.home.write(".config/tea/config.yml",
                      "logins:\n  - name: team\n    url: http://forgejo.test\n    token: \"\"\n");
       },
       [](const World &w) {
         return "FAIL token: the tea login for forgejo.test in " +
                w.path(".config/tea/config.yml") +
                " has no token → set FORGEJO_TOKEN or --forgejo-token, or log in with tea to "
                "http://forgejo.test";
       },
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setUp(w);
    const auto lines = w.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.line(w));
    const auto asked = w.forgejoRequests();
    if (c.sent == nullptr) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(net::findHeader(asked[0].headers, "Authorization"), c.sent);
  }
}

// A listener that names no slot is taken at its word, as dispatching takes it.
TEST(Doctor, ASlotThatReportsNoName) {
  World w;
  w.http.answer(std::string(kSlot) + "/healthz", 200, "ok\n");
  const auto lines = w.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ok   slot slot-1: http://slot-1.test:19999 answers (it reports no name)"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// Without a rule anyone who can comment may start an agent: a warning,
// which fails nothing. With only ignored users it is the same.
TEST(Doctor, WarnsWhenAnyoneWhoCanCommentMayStartAnAgent) {
  const struct {
    std::vector<std::string> ignoreUsers;
    std::string line;
  } cases[] = {
      {{},
       "warn authors: anyone who can comment may start an agent → set --allow-user or "
       "--min-permission (QUARN_ALLOW_USERS, QUARN_MIN_PERMISSION)"},
      {{"bot,ci"},
       "warn authors: anyone who can comment may start an agent (ignored "
       "users=bot,ci) → set --allow-user or --min-permission (QUARN_ALLOW_USERS, "
       "QUARN_MIN_PERMISSION)"},
  };
  for (const auto &c : cases) {
    World w;
    w.options.run.ignoreUsers = c.ignoreUsers;
    std::ostringstream out;
    EXPECT_TRUE(runDoctor(w.options, w.env, out));
    EXPECT_NE(
        out.str().find("ok   repository: team/service is readable\n" + c.line + "\nok   relay: "),
        std::string::npos)
        << out.str();
  }
}

TEST(Doctor, FailingSetUps) {
  struct Case {
    const char *name;
    std::function<void(World &)> breakIt;
    std::function<std::string(const World &)> wantLine; // the failing line starts with it
  };
  const Case cases[] = {
      {"token unknown to Forgejo",
       [](World &w) {
         w.http.answer(std::string(kForgejo) + "/api/v1/user", 401, R"({"message":"bad token"})");
       },
       [](const World &) {
         return R"(FAIL forgejo account: GET /api/v1/user: HTTP 401: {"message":"bad token"} → check the token)";
       }},
      {"repository not readable",
       [](World &w) {
         w.options.run.repo = "team/missing";
         w.http.answer(std::string(kForgejo) + "/api/v1/repos/team/missing", 404,
                       R"({"message":"not found"})");
       },
       [](const World &) {
         return R"(FAIL repository: team/missing: HTTP 404: {"message":"not found"} → check --repo)";
       }},
      {"relay down", [](World &w) { w.http.breakUrl(kRelay); },
       [](const World &) {
         return "FAIL relay: http://relay.test does not answer: GET \"http://relay.test\": Could "
                "not connect → check --relay or QUARN_RELAY, and that the relay is up";
       }},
      {"slot reports another name",
       [](World &w) {
         w.http.answer(std::string(kSlot) + "/healthz", 200,
                       R"({"slot":"quarn-slot-1","status":"ok"})");
       },
       [](const World &) {
         return "FAIL slot slot-1: the listener at http://slot-1.test:19999 reports the name "
                "\"quarn-slot-1\" → name the slot as it reports itself: "
                "--slot quarn-slot-1=http://slot-1.test:19999";
       }},
      {"slot answers 500",
       [](World &w) { w.http.answer(std::string(kSlot) + "/healthz", 500, "boom"); },
       [](const World &) {
         return "FAIL slot slot-1: http://slot-1.test:19999/healthz answered HTTP 500 → check "
                "that the URL is the slot's wakeup listener";
       }},
      {"slot does not answer", [](World &w) { w.http.breakUrl(std::string(kSlot) + "/healthz"); },
       [](const World &) {
         return "FAIL slot slot-1: http://slot-1.test:19999/healthz does not answer: GET "
                "\"http://slot-1.test:19999/healthz\": Could not connect → start the wakeup "
                "listener in that slot (quarn agent wakeup), or fix its URL";
       }},
      {"placeholder relay host",
       [](World &w) { w.options.run.relay = "https://relay.zembrook.example"; },
       [](const World &) {
         return "FAIL relay URL: https://relay.zembrook.example is a placeholder under .example → "
                "set --relay or QUARN_RELAY to your relay";
       }},
      {"URL without a scheme", [](World &w) { w.options.run.forgejoUrl = "git.team.test"; },
       [](const World &) {
         return "FAIL forgejo URL: \"git.team.test\" is not an http:// or https:// URL with a "
                "host";
       }},
      {"slot URL without a scheme",
       [](World &w) { w.options.run.slots = {"slot-1=127.0.0.1:19999"}; },
       [](const World &) {
         return "FAIL slot slot-1 URL: \"127.0.0.1:19999\" is not an http:// or https:// URL";
       }},
      {"unknown minimum permission", [](World &w) { w.options.run.minPermission = "maintain"; },
       [](const World &) {
         return "FAIL authors: invalid --min-permission \"maintain\": expected read, write, admin "
                "or owner → set --min-permission or QUARN_MIN_PERMISSION to read, write, admin or "
                "owner";
       }},
      {"no slot", [](World &w) { w.options.run.slots.clear(); },
       [](const World &) { return "FAIL slots: at least one --slot is required"; }},
      {"a slot that is not name=URL", [](World &w) { w.options.run.slots = {"slot-1"}; },
       [](const World &) { return "FAIL slots: invalid --slot \"slot-1\": expected name=URL"; }},
      {"no token anywhere", [](World &w) { w.env.tokenEnvironment.forgejoToken.reset(); },
       [](const World &) {
         return "FAIL token: no token found; set FORGEJO_TOKEN or configure tea → set "
                "FORGEJO_TOKEN or --forgejo-token, or log in with tea to ";
       }},
      {"tea login for the host, but the URL has a port",
       [](World &w) {
         w.env.tokenEnvironment.forgejoToken.reset();
         w.options.run.forgejoUrl = "https://git.team.test:3000";
         w.home.write(".config/tea/config.yml",
                      "logins:\n  - name: team\n    url: https://git.team.test:3000\n"
                      "    token: abc\n");
       },
       [](const World &w) {
         return "FAIL token: no tea login matches \"git.team.test:3000\" (the host part of "
                "--forgejo-url): logins are matched by host name alone, exactly, and one login "
                "nearly matches (https://git.team.test:3000 in " +
                w.path(".config/tea/config.yml") + ") → set FORGEJO_TOKEN";
       }},
      // The services' own reader: what they refuse fails here.
      {"key file readable by others",
       [](World &w) {
         const auto key = w.home.write("key", "s3cret-s3cret-s3cret\n");
         ::chmod(key.c_str(), 0644);
         w.options.run.keyFile = key.string();
       },
       [](const World &w) {
         return "FAIL key file: secret file " + w.path("key") +
                " is readable by group or others (mode 644); chmod 600 it → " + kKeyFix;
       }},
      {"key file with a short key",
       [](World &w) {
         const auto key = w.home.write("key", "k\n");
         ::chmod(key.c_str(), 0600);
         w.options.run.keyFile = key.string();
       },
       [](const World &w) {
         return "FAIL key file: key file " + w.path("key") +
                " holds a key of 1 characters; a key has at least 16 → " + kKeyFix;
       }},
      {"key file missing", [](World &w) { w.options.run.keyFile = w.path("nokey"); },
       [](const World &w) {
         return "FAIL key file: reading secret file " + w.path("nokey") +
                ": No such file or directory → " + kKeyFix;
       }},
      {"state file in a directory others can write",
       [](World &w) {
         const std::string dir = w.path("shared");
         std::filesystem::create_directory(dir);
         ::chmod(dir.c_str(), 01777);
         w.options.run.stateFile = dir + "/state";
       },
       [](const World &w) {
         return "FAIL state file: state file " + w.path("shared/state") + ": its directory " +
                w.path("shared") + " can be written by others (mode 1777) → keep the state " +
                "file in a directory of the service's user that only it can write to";
       }},
      {"state file in a missing directory",
       [](World &w) { w.options.run.stateFile = w.path("no/dir/state"); },
       [](const World &w) {
         return "FAIL state file: " + w.path("no/dir/state") +
                " does not exist and cannot be created in ";
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.breakIt(w);
    const std::string want = c.wantLine(w);
    const auto got = w.lines();
    std::size_t failures = 0;
    bool found = false;
    std::string all;
    for (const std::string &line : got) {
      all += line + "\n";
      if (line.starts_with("FAIL")) ++failures;
      if (line.starts_with(want)) found = true;
    }
    EXPECT_TRUE(found) << "want a line starting with:\n" << want << "\ngot:\n" << all;
    EXPECT_EQ(failures, 1u) << all;
    std::ostringstream out;
    auto result = runDoctor(w.options, w.env, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "1 of " + std::to_string(got.size()) + " checks failed");
  }
}

} // namespace
} // namespace quarn::dispatcher
