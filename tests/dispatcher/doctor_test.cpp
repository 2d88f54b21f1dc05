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
constexpr char kQuarnRelayHealth[] = R"({"service":"quarn-relay","status":"ok","version":"1.4.0"})";
// The relay's list with the dispatcher's wildcard registration last, its
// token masked; before it, registrations that differ from it in one value
// each.
constexpr char kRegistrations[] =
    R"([{"repo":"team/service","issue":12,"url":"http://192.0.2.7:18081/wakeup"},)"
    R"({"repo":"team/service","branch":"main","url":"http://192.0.2.7:18081/wakeup"},)"
    R"({"repo":"other/repo","url":"http://192.0.2.7:18081/wakeup"},)"
    R"({"repo":"team/service","url":"http://192.0.2.7:18081/wakeup/x"},)"
    R"({"repo":"team/service","url":"http://192.0.2.7:18081/wakeup?token=…"}])";

// A set-up where everything answers as it should: Forgejo knows the token
// and the repository, the relay is a quarn relay that lists the
// dispatcher's registration (for a request with or without a key), and
// slot-1's listener reports slot-1.
struct World {
  World() {
    http.answer(std::string(kForgejo) + "/api/v1/user", 200, R"({"id":1,"login":"ada"})");
    http.answer(std::string(kForgejo) + "/api/v1/repos/team/service", 200, R"({"id":9})");
    http.answer(std::string(kSlot) + "/healthz", 200, slot::writeIdentityReply("slot-1"));
    http.answer(std::string(kRelay) + "/healthz", 200, kQuarnRelayHealth);
    http.answer(std::string(kRelay) + "/registrations", 200, kRegistrations);
    options.run.repo = "team/service";
    options.run.relay = kRelay;
    options.run.port = 18081;
    options.run.forgejoUrl = kForgejo;
    options.run.slots = {std::string("slot-1=") + kSlot};
    env.http = &http;
    env.lanIP = [] { return Result<std::string>("192.0.2.7"); };
    env.tokenEnvironment = {
        .forgejoToken = "t0ken", .home = home.path().string(), .xdgConfigHome = std::nullopt};
  }

  // Gives the dispatcher a key file holding key.
  void giveKey(const std::string &key) {
    const auto file = home.write("key", key + "\n");
    ::chmod(file.c_str(), 0600);
    options.run.keyFile = file.string();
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
  w.giveKey("s3cret-s3cret-s3cret");
  const std::string keyFile = w.options.run.keyFile;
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
                        "ok   relay: http://relay.test is a quarn relay (version 1.4.0)\n"
                        "ok   relay registration: the dispatcher's registration stands (repo "
                        "team/service, every event, url http://192.0.2.7:18081/wakeup)\n"
                        "ok   slot slot-1: http://slot-1.test:19999 answers as slot-1\n") +
                "ok   key file: " + keyFile + " is readable by its owner only\n" +
                "ok   state file: " + w.options.run.stateFile + " will be created in " +
                w.home.path().string() + "\n");
  const auto asked = w.forgejoRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(net::findHeader(asked[0].headers, "Authorization"), "token t0ken");
  // The key goes to the relay's list alone, as a Bearer field.
  const std::string registrations = std::string(kRelay) + "/registrations";
  for (const net::HttpRequest &request : w.http.requests) {
    EXPECT_EQ(request.timeout, w.env.timeout) << request.url;
    EXPECT_EQ(request.maxBodyBytes,
              request.url == registrations ? kMaxRegistrationsReplyBytes : net::kMaxReplyBytes)
        << request.url;
    const auto authorization = net::findHeader(request.headers, "Authorization");
    if (request.url == registrations) {
      EXPECT_EQ(authorization, "Bearer s3cret-s3cret-s3cret");
    } else if (!request.url.starts_with(kForgejo)) {
      EXPECT_FALSE(authorization) << request.url;
    }
    EXPECT_EQ(request.url.find("s3cret"), std::string::npos) << request.url;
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

// The relay's lines: what its /healthz says it is and, for a quarn relay,
// whether the dispatcher's wildcard registration stands in its list.
TEST(Doctor, RelayAndRegistrationLines) {
  constexpr char kKey[] = "s3cret-s3cret-s3cret";
  const std::string registrations = std::string(kRelay) + "/registrations";
  struct Case {
    const char *name;
    std::function<void(World &)> setUp;
    std::vector<std::string> lines; // the relay's, in order
    const char *sent; // the Authorization field of the list's request; "-": not asked, "": none
  };
  const std::string notQuarnFix =
      " → another relay serves if it speaks the registration exchange (its registrations go "
      "unchecked); for quarn's own, start `quarn relay run` or fix --relay or QUARN_RELAY";
  const std::string missingFix =
      " → start `quarn dispatcher run`, or check --advertise-host/--port";
  const Case cases[] = {
      {"a quarn relay without a version, no key, an open list",
       [](World &w) {
         w.http.answer(std::string(kRelay) + "/healthz", 200, R"({"service":"quarn-relay"})");
       },
       {"ok   relay: http://relay.test is a quarn relay",
        "ok   relay registration: the dispatcher's registration stands (repo team/service, every "
        "event, url http://192.0.2.7:18081/wakeup)"},
       ""},
      {"not a quarn relay: no /healthz",
       [](World &w) { w.http.answer(std::string(kRelay) + "/healthz", 404, "not found"); },
       {"warn relay: http://relay.test/healthz answered HTTP 404: not a quarn relay" + notQuarnFix},
       "-"},
      {"not a quarn relay: a slot's listener",
       [](World &w) {
         w.http.answer(std::string(kRelay) + "/healthz", 200, slot::writeIdentityReply("slot-1"));
       },
       {"warn relay: http://relay.test/healthz answers, but not as a quarn relay" + notQuarnFix},
       "-"},
      {"not a quarn relay: another service",
       [](World &w) {
         w.http.answer(std::string(kRelay) + "/healthz", 200, R"({"service":"relay\u001b[2J"})");
       },
       {"warn relay: http://relay.test/healthz answers as \"relay\\x1b[2J\", not as a quarn "
        "relay" +
        notQuarnFix},
       "-"},
      {"the registration is missing: the dispatcher registered another address",
       [&](World &w) {
         w.giveKey(kKey);
         w.http.answer(
             registrations, 200,
             R"([{"repo":"team/service","url":"http://192.0.2.9:18081/wakeup?token=…"},)"
             R"({"repo":"team/service","issue":3,"url":"http://192.0.2.7:18081/wakeup"}])");
       },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "FAIL relay registration: no registration of team/service for every event to "
        "http://192.0.2.7:18081/wakeup at http://relay.test (its registrations for every event "
        "go to http://192.0.2.9:18081/wakeup)" +
            missingFix},
       "Bearer s3cret-s3cret-s3cret"},
      {"--advertise-host names the address registered",
       [](World &w) {
         w.options.run.advertiseHost = "dispatch.lan";
         w.options.run.port = 18090;
         w.env.lanIP = [] { return Result<std::string>(fail("no LAN address")); };
         w.http.answer(std::string(kRelay) + "/registrations", 200,
                       R"([{"repo":"team/service","issue":0,"branch":"",)"
                       R"("url":"http://dispatch.lan:18090/wakeup"}])");
       },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "ok   relay registration: the dispatcher's registration stands (repo team/service, every "
        "event, url http://dispatch.lan:18090/wakeup)"},
       ""},
      {"an empty list",
       [](World &w) { w.http.answer(std::string(kRelay) + "/registrations", 200, "[]"); },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "FAIL relay registration: no registration of team/service for every event to "
        "http://192.0.2.7:18081/wakeup at http://relay.test" +
            missingFix},
       ""},
      {"the relay refuses the key",
       [&](World &w) {
         w.giveKey(kKey);
         w.http.answer(registrations, 401, "unauthorized");
       },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "FAIL relay registration: the relay refused the key (http://relay.test/registrations "
        "answered HTTP 401) → give doctor the key the relay runs with (--key-file or "
        "QUARN_KEY_FILE)"},
       "Bearer s3cret-s3cret-s3cret"},
      {"no key for a relay that wants one",
       [&](World &w) { w.http.answer(registrations, 401, "unauthorized"); },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "warn relay registration: not checked: the relay lists its registrations only to a "
        "request with its key → give doctor the key (--key-file or QUARN_KEY_FILE) to check "
        "that the dispatcher's registration stands"},
       ""},
      // A reply that echoes the request shows the key masked.
      {"a failing list that echoes the key",
       [&](World &w) {
         w.giveKey(kKey);
         w.http.answer(registrations, 500, std::string("no: Bearer ") + kKey);
       },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "FAIL relay registration: http://relay.test/registrations answered HTTP 500: no: Bearer "
        "… → check the relay's log"},
       "Bearer s3cret-s3cret-s3cret"},
      {"an answer that is no list",
       [&](World &w) { w.http.answer(registrations, 200, R"({"registrations":[]})"); },
       {"ok   relay: http://relay.test is a quarn relay (version 1.4.0)",
        "FAIL relay registration: http://relay.test/registrations answered no list of "
        "registrations: expected a JSON array, got object → check that http://relay.test is a "
        "quarn relay"},
       ""},
      {"--relay-url over --relay",
       [](World &w) {
         w.options.relayUrl = "http://relay2.test:18080";
         w.http.answer("http://relay2.test:18080/healthz", 200, kQuarnRelayHealth);
         w.http.answer("http://relay2.test:18080/registrations", 200, kRegistrations);
       },
       {"ok   relay URL: http://relay2.test:18080",
        "ok   relay: http://relay2.test:18080 is a quarn relay (version 1.4.0)",
        "ok   relay registration: the dispatcher's registration stands (repo team/service, every "
        "event, url http://192.0.2.7:18081/wakeup)"},
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setUp(w);
    // Each line is "<ok|warn|FAIL> <name>: ...", the name from its sixth byte.
    std::vector<std::string> got;
    for (const std::string &line : w.lines()) {
      const std::string name = line.substr(5, line.find(": ") - 5);
      if (name == "relay" || name == "relay registration" ||
          (name == "relay URL" && !w.options.relayUrl.empty()))
        got.push_back(line);
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
    EXPECT_EQ(got, c.lines);
    const std::string listUrl =
        (w.options.relayUrl.empty() ? std::string(kRelay) : w.options.relayUrl) + "/registrations";
    const auto asked = std::find_if(w.http.requests.begin(), w.http.requests.end(),
                                    [&](const net::HttpRequest &r) { return r.url == listUrl; });
    if (std::string_view(c.sent) == "-") {
      EXPECT_EQ(asked, w.http.requests.end());
      continue;
    }
    ASSERT_NE(asked, w.http.requests.end());
    EXPECT_EQ(net::findHeader(asked->headers, "Authorization").value_or(""), c.sent);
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
         // The dispatcher registers the repository all the same.
         w.http.answer(std::string(kRelay) + "/registrations", 200,
                       R"([{"repo":"team/missing","url":"http://192.0.2.7:18081/wakeup"}])");
       },
       [](const World &) {
         return R"(FAIL repository: team/missing: HTTP 404: {"message":"not found"} → check --repo)";
       }},
      {"relay down", [](World &w) { w.http.breakUrl(std::string(kRelay) + "/healthz"); },
       [](const World &) {
         return "FAIL relay: http://relay.test does not answer: GET "
                "\"http://relay.test/healthz\": Could not connect → check --relay or QUARN_RELAY, "
                "and that the relay is up";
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
