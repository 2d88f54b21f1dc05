// Every client call reads a bounded reply: against a peer whose 200 never
// ends, each fails as soon as its bound is reached, with an error that says
// so, instead of reading until memory runs out.
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/free_notice.hpp"
#include "dispatcher/doctor.hpp"
#include "engine/commenter.hpp"
#include "engine/dispatcher.hpp"
#include "relay/relay_client.hpp"
#include "status/broadcast.hpp"
#include "status/status_command.hpp"
#include "support/hostile_peer.hpp"

namespace quarn::dispatcher {
namespace {

using namespace std::chrono_literals;

// The most an endless peer may have sent past the bound: what the sockets'
// buffers hold on either side.
constexpr std::size_t kSlack = std::size_t{16} * 1024 * 1024;

// Each case runs one client call against its own endless peer and then checks two things: how
// often the error text names the bound, and how many bytes the peer got rid of.
TEST(ReplyCap, EveryClientCallStopsReadingAnEndlessReply) {
  net::initHttpClient();
  net::HttpClient &http = net::defaultHttpClient();
  struct Case {
    const char *name;
    std::size_t bound;
    // Serves twice: as the number of refusals the error text must hold and as the factor for the
    // bytes the peer may send.
    std::size_t calls;                                                 // replies read
    std::function<std::string(const std::string &url, int port)> call; // the error
  };
  // Takes the result of any of the calls. A call that succeeds gives "no error", which holds no
  // refusal and so fails the count below.
  const auto message = [](const auto &result) {
    return result ? std::string("no error") : result.error().message();
  };
  // Most calls take the peer's URL; the broadcast takes only a port, which is why both are passed.
  const Case cases[] = {
      {"dispatcher status", kMaxStatusReplyBytes, 1,
       [&](const std::string &url, int) {
         return message(fetchStatus({.dispatcherUrl = url}, "", http));
       }},
      {"dispatcher broadcast", net::kMaxReplyBytes, 1,
       [&](const std::string &, int port) {
         std::ostringstream out;
         return message(runBroadcast(
             {.dispatcherPort = port, .message = "m", .event = "e", .key = ""}, http, out));
       }},
      {"agent done", net::kMaxReplyBytes, 1,
       [&](const std::string &url, int) {
         return message(agent::notifyDispatcherDone(http, url, "slot-1"));
       }},
      {"relay registration", net::kMaxReplyBytes, 1,
       [&](const std::string &url, int) {
         return message(relay::relayCall(http, relay::RelayVerb::registration, url + "/register",
                                         {.repo = "o/r", .url = "http://h/wakeup"}));
       }},
      {"Forgejo comment", net::kMaxReplyBytes, 1,
       [&](const std::string &url, int) {
         HTTPCommenter commenter(url, "t0k", http, 10s);
         return message(commenter.PostComment("o/r", 1, "hello"));
       }},
      {"slot identity", net::kMaxReplyBytes, 1,
       [&](const std::string &url, int) {
         return message(httpSlotLink(http, 10s)->verifySlotIdentity({"slot-1", url}));
       }},
      {"slot post", net::kMaxReplyBytes, 1,
       [&](const std::string &url, int) {
         return message(httpSlotLink(http, 10s)->postToSlot({"slot-1", url}, "{}"));
       }},
      {"doctor (account, repository, relay, slot)", net::kMaxReplyBytes, 4,
       [&](const std::string &url, int) {
         // The relay, Forgejo and the slot are all the same peer here. The failed checks are
         // joined into one text, in which the four refusals are counted.
         DoctorOptions options;
         options.run.relay = url;
         options.run.forgejoUrl = url;
         options.run.forgejoToken = "t0k";
         options.run.repo = "o/r";
         options.run.slots = {"slot-1=" + url};
         std::string failures;
         for (const CheckResult &check : runDoctorChecks(options, {.http = &http}))
           if (!check.ok) failures += formatCheck(check) + "\n";
         return failures;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so that its byte count starts at zero.
    testing::HostilePeer peer(testing::HostilePeer::Mode::endless);
    ASSERT_TRUE(peer.listening());
    const std::string error = c.call(peer.url(), peer.port());
    // Knows two bounds only: one that is not net::kMaxReplyBytes is taken for 64 MiB. A case with
    // a third bound needs its own words here.
    const std::string refusal = std::string("reply body larger than ") +
                                (c.bound == net::kMaxReplyBytes ? "1 MiB" : "64 MiB");
    std::size_t refusals = 0;
    for (auto at = error.find(refusal); at != std::string::npos; at = error.find(refusal, at + 1))
      ++refusals;
    EXPECT_EQ(refusals, c.calls) << error;
    // One call with a 1 MiB bound may cost the peer less than 17 MiB, the doctor's four less than
    // 68 MiB, and the status call less than 80 MiB.
    EXPECT_LT(peer.endlessBytesSent(), c.calls * (c.bound + kSlack));
  }
}

} // namespace
} // namespace quarn::dispatcher
