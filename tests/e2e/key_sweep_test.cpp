// The shared key never shows: every command that holds one runs as a
// process against peers that refuse the connection, answer an error that
// echoes the whole request (the Bearer field, a keyed URL in a body) after
// terminal escapes, answer 200 with that echo as garbage, or answer a 200
// that never ends. Whatever happens, neither the key (as written or
// percent-encoded) nor an escape, carriage return or bell reaches stdout or
// stderr, and each run ends (long-running ones when told to stop).
#include <csignal>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/secret.hpp"
#include "support/child_env.hpp"
#include "support/child_process.hpp"
#include "support/hostile_peer.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// Characters that percent-encoding changes, so both forms are looked for.
constexpr char kKey[] = "sw33p/k3y+0123456789";

struct Peer {
  std::string name;
  std::string url;
  int port;
};

struct Command {
  std::string name;
  std::vector<std::string> args; // after the binary
  bool keyFromEnvironment;       // QUARN_KEY_FILE, else the args name the file
  // For a command that keeps running: when its output shows it is under
  // way, it is told to stop (SIGTERM).
  std::function<bool(const std::string &out, const std::string &err)> running{};
  // Prints a 200 reply's body as it came (for a program to read), escapes
  // and all: only its errors are cleaned.
  bool printsTheReply = false;
};

class KeySweep : public ::testing::Test {
protected:
  void SetUp() override {
    keyFile_ = dir_.write("key", std::string(kKey) + "\n").string();
    ASSERT_EQ(::chmod(keyFile_.c_str(), 0600), 0);
  }

  // Every command that can hold a key, aimed at the peer.
  std::vector<Command> commands(const Peer &peer) {
    const std::string p = peer.url;
    const std::string free = std::to_string(testing::findFreePort());
    const std::string keyedUrl = withKey("http://127.0.0.1:9/wakeup", kKey);
    const auto started = [](const std::string &marker) {
      return [marker](const std::string &, const std::string &err) {
        return err.find(marker) != std::string::npos;
      };
    };
    return {
        {"status", {"dispatcher", "status", "--dispatcher-url", p}, true},
        {"status --json",
         {"dispatcher", "status", "--json", "--dispatcher-url", p},
         true,
         {},
         true},
        {"status --timeout",
         {"dispatcher", "status", "--timeout", "5", "--dispatcher-url", p, "--key-file", keyFile_},
         false},
        {"status --watch",
         {"dispatcher", "status", "--watch", "--dispatcher-url", p},
         true,
         [](const std::string &out, const std::string &) { return !out.empty(); }},
        {"doctor",
         {"doctor", "--relay", p, "--forgejo-url", p, "--forgejo-token", "t0k", "--repo", "o/r",
          "--slot", "slot-1=" + p, "--key-file", keyFile_},
         false},
        {"broadcast",
         {"dispatcher", "broadcast", "--dispatcher-port", std::to_string(peer.port), "--message",
          "m"},
         true,
         {},
         true},
        {"agent done", {"agent", "done", "--slot", "slot-1", "--dispatcher-url", p}, true},
        {"agent register",
         {"agent", "register", "--relay", p, "--issue", "1", "--url", keyedUrl},
         true},
        {"agent deregister",
         {"agent", "deregister", "--relay", p, "--issue", "1", "--url", keyedUrl},
         true},
        {"agent wakeup",
         {"agent",
          "wakeup",
          "--relay",
          p,
          "--issue",
          "1",
          "--slot",
          "slot-1",
          "--port",
          free,
          "--url",
          "http://127.0.0.1:" + free + "/wakeup",
          "--log-file",
          (dir_.path() / "wakeup.log").string(),
          "--dispatcher-url",
          p,
          "--timeout",
          "5",
          "--key-file",
          keyFile_},
         false,
         started("wakeup listener ready")},
        {"dispatcher run",
         {"dispatcher", "run", "--relay", p, "--forgejo-url", p, "--forgejo-token", "t0k", "--slot",
          "slot-1=" + p, "--port", free, "--advertise-host", "127.0.0.1", "--key-file", keyFile_},
         false,
         started("dispatcher: listening on")},
    };
  }

  void sweep(const Peer &peer) {
    const std::string encoded = withKey("", kKey).substr(5);
    for (const Command &command : commands(peer)) {
      SCOPED_TRACE(peer.name + ": " + command.name);
      std::vector<std::string> env = testing::childEnvironment(dir_.path().string());
      if (command.keyFromEnvironment) env.push_back("QUARN_KEY_FILE=" + keyFile_);
      std::vector<std::string> argv{QUARN_BINARY};
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      auto child =
          testing::ChildProcess::start({.argv = argv, .env = env, .cwd = dir_.path().string()});
      ASSERT_TRUE(child) << child.error().message();
      // Waiting ends early when the child ends by itself.
      if (command.running && (*child)->waitForOutput(command.running, 20s))
        (*child)->sendSignal(SIGTERM);
      auto ended = (*child)->wait(30s);
      ASSERT_TRUE(ended) << "still running; stderr: " << (*child)->err();
      const std::string shown = (*child)->out() + (*child)->err();
      EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
      EXPECT_EQ(shown.find(encoded), std::string::npos) << shown;
      const std::string terminal = command.printsTheReply ? (*child)->err() : shown;
      EXPECT_EQ(terminal.find_first_of("\x1b\r\x07"), std::string::npos) << shown;
    }
  }

  testing::TempDir dir_;
  std::string keyFile_;
};

TEST_F(KeySweep, APeerThatRefusesTheConnection) {
  const int port = testing::findFreePort();
  sweep({"refused", "http://127.0.0.1:" + std::to_string(port), port});
}

TEST_F(KeySweep, APeerThatAnswersAnErrorEchoingTheRequest) {
  testing::HostilePeer peer(testing::HostilePeer::Mode::echo, 500);
  ASSERT_TRUE(peer.listening());
  sweep({"echoing 500", peer.url(), peer.port()});
}

TEST_F(KeySweep, APeerThatAnswersGarbage) {
  testing::HostilePeer peer(testing::HostilePeer::Mode::echo, 200);
  ASSERT_TRUE(peer.listening());
  sweep({"garbage 200", peer.url(), peer.port()});
}

TEST_F(KeySweep, APeerWhoseReplyNeverEnds) {
  testing::HostilePeer peer(testing::HostilePeer::Mode::endless);
  ASSERT_TRUE(peer.listening());
  sweep({"endless", peer.url(), peer.port()});
}

} // namespace
} // namespace quarn
