// quarn's own relay clients against `quarn relay run` with a key: the
// registrations of `agent register`, `agent wakeup` and `dispatcher run`
// carry it and stand, a registration without it is refused, the
// deregistrations at their stops carry it too, and `doctor` finds the
// dispatcher's registration with the key (and says what it lacks without).
#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/recording_server.hpp"
#include "support/run_quarn.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace relay_clients_test {
namespace {

using namespace std::chrono_literals;

// The same text goes into the relay's key file and into the Bearer header that registrations()
// builds, so the two must stay equal. It is also the string searched for in the services' standard
// error after their stops.
constexpr char kKey[] = "r3lay-k3y-0123456789";

class RelayClients : public ::testing::Test {
protected:
  // gtest skips the test body after a fatal failure here, but launch() only records a non-fatal
  // one and returns null. That is why the test itself asserts relayChild_ before using the relay.
  void SetUp() override {
    ASSERT_TRUE(forgejo_.start());
    keyFile_ = writeKey("key", kKey);
    cwd_ = dir_.path().string();
    // The port is chosen before the relay starts because both its --port flag and the URL given to
    // every client are built from it.
    relayPort_ = testing::findFreePort();
    relay_ = "http://127.0.0.1:" + std::to_string(relayPort_);
    relayChild_ = launch({QUARN_BINARY, "relay", "run", "--port", std::to_string(relayPort_),
                          "--insecure-unsigned", "--key-file", keyFile_},
                         "relay: listening on");
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string. Mode 0600 leaves the file readable by its owner only.
  std::string writeKey(const std::string &name, const std::string &key) {
    const std::string path = dir_.write(name, key + "\n").string();
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // A service started in the temporary directory, once its standard
  // error shows marker.
  std::unique_ptr<testing::ChildProcess> launch(std::vector<std::string> argv,
                                                const std::string &marker) {
    // The result is null only when the process could not be started. If the marker does not show
    // within 20 seconds, the failure is recorded but the child is still returned, so a non-null
    // pointer alone does not prove the service is ready.
    auto child = testing::ChildProcess::start(
        {.argv = std::move(argv), .env = testing::childEnvironment(cwd_), .cwd = cwd_});
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return nullptr;
    const bool started = (*child)->waitForOutput(
        [&](const std::string &, const std::string &err) {
          return err.find(marker) != std::string::npos;
        },
        20s);
    EXPECT_TRUE(started) << (*child)->err();
    return std::move(*child);
  }

  // Ends a service with SIGTERM; its standard error.
  std::string stop(testing::ChildProcess &child) {
    // Standard error is read after the wait, so it includes what the service wrote while shutting
    // down, such as a failed deregistration.
    child.sendSignal(SIGTERM);
    auto ended = child.wait(30s);
    EXPECT_TRUE(ended) << "still running: " << child.err();
    return child.err();
  }

  // The relay's registrations, asked with the key.
  std::string registrations() {
    // Asks the relay directly through the HTTP client rather than through a quarn command, so the
    // list does not depend on the commands under test. Without a reply the result is an empty
    // string, which cannot be mistaken for the relay's empty list, "[]" and a newline.
    net::HttpRequest request{.method = "GET",
                             .url = relay_ + "/registrations",
                             .headers = {{"Authorization", std::string("Bearer ") + kKey}},
                             .body = {},
                             .timeout = 10s};
    auto reply = net::defaultHttpClient().send(request);
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : std::string();
  }

  // Runs a command to its end with the key file named in QUARN_KEY_FILE, while the launched
  // services get theirs by --key-file, so both ways are exercised. An empty keyFile leaves the
  // variable out altogether instead of setting it to nothing.
  testing::QuarnRun quarn(std::vector<std::string> args, const std::string &keyFile = {}) {
    std::vector<std::string> env = testing::childEnvironment(cwd_);
    if (!keyFile.empty()) env.push_back("QUARN_KEY_FILE=" + keyFile);
    return testing::runQuarn(std::move(args), env, cwd_);
  }

  // Members are destroyed in reverse order, so relayChild_ goes before the directory it runs in.
  testing::TempDir dir_;
  testing::RecordingServer forgejo_;
  std::string keyFile_, cwd_, relay_;
  int relayPort_ = 0;
  std::unique_ptr<testing::ChildProcess> relayChild_;
};

TEST_F(RelayClients, RegistrationsWithTheKeyStandAndDoctorFindsTheDispatchers) {
  ASSERT_TRUE(relayChild_);
  // Used three times: without the key, with it, and at the end with element 1 changed to
  // "deregister". Keep the subcommand at that index.
  const std::vector<std::string> registerArgs = {
      "agent",        "register", "--relay", relay_,  "--repo",
      "team/service", "--issue",  "7",       "--url", "http://127.0.0.1:9/wakeup"};
  // The arguments are the same as in the keyed run below, so the key alone accounts for the
  // different outcome.
  const auto unkeyed = quarn(registerArgs);
  EXPECT_EQ(unkeyed.exitCode, 1);
  EXPECT_NE(unkeyed.err.find("relay returned HTTP 401"), std::string::npos) << unkeyed.err;
  const auto keyed = quarn(registerArgs, keyFile_);
  EXPECT_EQ(keyed.exitCode, 0) << keyed.err;

  const int listenerPort = testing::findFreePort();
  const std::string lp = std::to_string(listenerPort);
  auto listener =
      launch({QUARN_BINARY, "agent", "wakeup", "--relay", relay_, "--repo", "team/service",
              "--branch", "feat/x", "--port", lp, "--url", "http://127.0.0.1:" + lp + "/wakeup",
              "--log-file", (dir_.path() / "wakeup.log").string(), "--dispatcher-url",
              "http://127.0.0.1:9", "--key-file", keyFile_},
             "wakeup listener ready");
  const int dispatcherPort = testing::findFreePort();
  // Shared by `dispatcher run` and doctor so that doctor looks for the very registration the
  // dispatcher made. The key file is left out because each doctor run below brings its own.
  const std::vector<std::string> dispatcherFlags = {
      "--relay",          relay_,
      "--repo",           "team/service",
      "--forgejo-url",    forgejo_.url(),
      "--forgejo-token",  "t0k",
      "--advertise-host", "127.0.0.1",
      "--port",           std::to_string(dispatcherPort),
      "--slot",           "slot-1=http://127.0.0.1:9"};
  std::vector<std::string> runArgs = {QUARN_BINARY, "dispatcher", "run", "--key-file", keyFile_};
  runArgs.insert(runArgs.end(), dispatcherFlags.begin(), dispatcherFlags.end());
  auto dispatcher = launch(runArgs, "dispatcher: listening on");
  ASSERT_TRUE(listener && dispatcher);

  const std::string listed = registrations();
  const std::string dispatcherUrl = "http://127.0.0.1:" + std::to_string(dispatcherPort);
  // Three scopes are expected: issue 7, branch feat/x and the whole repo. The first entry is
  // matched to its closing brace, since its URL was given in full; the other two stop at "token="
  // because the test does not know the value that follows.
  for (const std::string &want :
       {std::string(R"({"repo":"team/service","issue":7,"url":"http://127.0.0.1:9/wakeup"})"),
        R"({"repo":"team/service","branch":"feat/x","url":"http://127.0.0.1:)" + lp +
            "/wakeup?token=",
        R"({"repo":"team/service","url":")" + dispatcherUrl + "/wakeup?token="}) {
    EXPECT_NE(listed.find(want), std::string::npos) << want << "\nin " << listed;
  }

  // Doctor, given the dispatcher's flags: with the key, without one, and
  // with another.
  const auto doctor = [&](const std::string &keyFile) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), dispatcherFlags.begin(), dispatcherFlags.end());
    return quarn(args, keyFile).out;
  };
  const std::string quarnRelay = "ok   relay: " + relay_ + " is a quarn relay (version ";
  const std::string withKey = doctor(keyFile_);
  EXPECT_NE(withKey.find(quarnRelay), std::string::npos) << withKey;
  // The leading newline ties the match to the start of a line. The URL is expected to end at
  // /wakeup, without the token parameter that the relay's own list shows.
  EXPECT_NE(withKey.find("\nok   relay registration: the dispatcher's registration stands (repo "
                         "team/service, every event, url " +
                         dispatcherUrl + "/wakeup)\n"),
            std::string::npos)
      << withKey;
  // The relay is still recognised without a key; only the registration check is given up, as a
  // warning and not a failure.
  const std::string withoutKey = doctor("");
  EXPECT_NE(withoutKey.find(quarnRelay), std::string::npos) << withoutKey;
  EXPECT_NE(withoutKey.find("\nwarn relay registration: not checked: the relay lists its "
                            "registrations only to a request with its key"),
            std::string::npos)
      << withoutKey;
  // A key that is present but wrong must be reported as FAIL, unlike the missing key above.
  const std::string withAnother = doctor(writeKey("other", "an0ther-k3y-0123456789"));
  EXPECT_NE(withAnother.find("\nFAIL relay registration: the relay refused the key ("),
            std::string::npos)
      << withAnother;

  // The stops deregister with the key; the one-shot deregisters its own.
  for (auto *service : {listener.get(), dispatcher.get()}) {
    const std::string err = stop(*service);
    EXPECT_EQ(err.find(kKey), std::string::npos) << err;
    EXPECT_EQ(err.find("deregister failed"), std::string::npos) << err;
  }
  std::vector<std::string> deregisterArgs = registerArgs;
  deregisterArgs[1] = "deregister";
  const auto gone = quarn(deregisterArgs, keyFile_);
  EXPECT_EQ(gone.exitCode, 0) << gone.err;
  // Empty only if all three registrations are gone: two removed by the services' stops, one by the
  // command just run. This has to be asked before the relay itself is stopped.
  EXPECT_EQ(registrations(), "[]\n");
  const std::string relayErr = stop(*relayChild_);
  EXPECT_EQ(relayErr.find(kKey), std::string::npos) << relayErr;
}

} // namespace
} // namespace relay_clients_test
} // namespace quarn
