/*
 * Checks the JSON a registration is written as, then sends it with relayCall to a server inside
 * the test and looks at what arrived or which error came back. RecordingServer keeps the requests
 * it got and answers as told by reply() or hold(), so the success, status and time-out cases need
 * no real relay. The transport failure uses a port with no server on it.
 */
#include "relay/relay_client.hpp"

#include <gtest/gtest.h>

#include "support/recording_server.hpp"

namespace quarn::relay {
namespace {

using namespace std::chrono_literals;

TEST(AgentRegistration, SendsOnlyTheMembersThatAreSet) {
  struct Case {
    agentRegistration reg;
    const char *want;
  };
  const std::string url = "http://192.0.2.10:19999/wakeup";
  for (const Case &c : {
           Case{{"zembrook/quarn", 144, "", url},
                R"({"repo":"zembrook/quarn","issue":144,"url":"http://192.0.2.10:19999/wakeup"})"},
           Case{{"zembrook/quarn", 0, "", url},
                R"({"repo":"zembrook/quarn","url":"http://192.0.2.10:19999/wakeup"})"},
           Case{{"a/b", 0, "feat/my-feature", "u"},
                R"({"repo":"a/b","branch":"feat/my-feature","url":"u"})"},
           Case{{"a/b", 5, "main", "u"}, R"({"repo":"a/b","issue":5,"branch":"main","url":"u"})"},
           Case{{"", -3, "", ""}, R"({"repo":"","issue":-3,"url":""})"},
           Case{{"a/b", 0, "x<y>&z", "u"},
                R"({"repo":"a/b","branch":"x\u003cy\u003e\u0026z","url":"u"})"},
       }) {
    EXPECT_EQ(writeAgentRegistration(c.reg), c.want);
  }
}

// With a key, both calls carry it as a Bearer field; without one, no
// Authorization field at all.
TEST(RelayCall, SendsMethodJsonBodyContentTypeAndTheKeyWhenThereIsOne) {
  for (const std::string key : {"", "k3y-0123456789abcdef"}) {
    SCOPED_TRACE("key \"" + key + "\"");
    // A new server for each key, so its list of requests starts empty and holds two after the two
    // calls.
    testing::RecordingServer relay;
    ASSERT_TRUE(relay.start());
    const agentRegistration reg{"a/b", 7, "", "http://h:1/wakeup"};
    for (RelayVerb verb : {RelayVerb::registration, RelayVerb::deregistration}) {
      ASSERT_TRUE(relayCall(net::defaultHttpClient(), verb, relay.url() + "/register", reg,
                            std::nullopt, key));
    }
    const auto got = relay.requests();
    // Must stop the test on a mismatch, because got[0] and got[1] are read next.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[1].method, "DELETE");
    for (const auto &r : got) {
      EXPECT_EQ(r.path, "/register");
      EXPECT_EQ(r.query, "");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"repo":"a/b","issue":7,"url":"http://h:1/wakeup"})");
      if (key.empty()) {
        // nullopt means the field is absent; a field sent with an empty value would fail here.
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
      } else {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
      }
    }
  }
}

TEST(RelayCall, StatusesBelow300SucceedOthersCarryTheWholeBody) {
  testing::RecordingServer relay;
  ASSERT_TRUE(relay.start());
  for (int status : {200, 201, 204}) {
    relay.reply("/register", {.status = status});
    EXPECT_TRUE(
        relayCall(net::defaultHttpClient(), RelayVerb::registration, relay.url() + "/register", {}))
        << status;
  }
  for (int status : {400, 404, 409, 500}) {
    // The body's spaces and line feed must survive: the expected text has three spaces after the
    // colon, one from the message and two from the body.
    relay.reply("/register", {.status = status, .body = "  no such thing\n"});
    auto r =
        relayCall(net::defaultHttpClient(), RelayVerb::registration, relay.url() + "/register", {});
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().message(),
              "relay returned HTTP " + std::to_string(status) + ":   no such thing\n");
  }
}

TEST(RelayCall, TransportFailuresNameMethodAndUrl) {
  // Nothing is started on this port, so the connection is refused.
  const int port = testing::findFreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/register";
  auto r = relayCall(net::defaultHttpClient(), RelayVerb::deregistration, url, {});
  ASSERT_FALSE(r);
  // rfind with position 0 finds the text only at the very start, so this is a prefix check; what
  // follows the port number is not compared.
  EXPECT_EQ(
      r.error().message().rfind(
          "DELETE \"" + url + "\": Failed to connect to 127.0.0.1 port " + std::to_string(port), 0),
      0u)
      << r.error().message();
}

TEST(RelayCall, AGivenTimeOutBoundsARelayThatNeverAnswers) {
  testing::RecordingServer relay;
  relay.hold("/register");
  ASSERT_TRUE(relay.start());
  // The request is accepted but never answered, so without the 200 ms limit the call would have
  // nothing to end it. isTimeout() tells this case from other transport errors.
  auto r = relayCall(net::defaultHttpClient(), RelayVerb::deregistration, relay.url() + "/register",
                     {}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
}

} // namespace
} // namespace quarn::relay
