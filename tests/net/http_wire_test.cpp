/*
 * Pins down the text-level rules of an HTTP server: which credentials, paths and hosts count as a
 * match, how many connections the descriptor limit leaves room for, and the exact bytes of a
 * reply. Nothing here opens a socket; the functions take strings or numbers and the result is
 * compared with a literal. Nearly all tests walk a table of cases in one loop, and the failure
 * message carries the input so that the failing row can be found. The rows sit close to each
 * rule's edge, so a change of rule should show up as one or two failing rows.
 */
#include "net/http_wire.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quarn::net {
namespace {

// Must end in a lower-case letter: one case below swaps the last character for "F" to show that
// the key, unlike the scheme, is compared with its case.
constexpr std::string_view kBearerKey = "k3y-0123456789abcdef";

// Spaces and tabs are dropped at the outer ends of the value, but between the scheme and the key
// only spaces count. So " \tBearer key \t" matches, while a tab or a carriage return right before
// the key is refused.
TEST(BearerMatches, OnlyTheSchemeAndTheBlanksAroundAreForgiving) {
  struct Case {
    std::string value;
    bool matches;
  };
  // A std::string copy, because the cases join pieces with +, which a string_view does not offer
  // with a literal.
  const std::string key(kBearerKey);
  for (const Case &c : {
           Case{"Bearer " + key, true},
           Case{"bearer " + key, true},
           Case{"BEARER " + key, true},
           Case{" \tBearer " + key + " \t", true},
           Case{"Bearer   " + key, true},
           Case{"Bearer " + key + "0", false},
           Case{"Bearer " + key.substr(0, key.size() - 1), false},
           Case{"Bearer " + key.substr(0, key.size() - 1) + "F", false},
           Case{"Bearer K3Y-0123456789ABCDEF", false},
           Case{"Bearer\t" + key, false},
           Case{"Bearer" + key, false},
           Case{"Basic " + key, false},
           Case{"Bearer: " + key, false},
           Case{key, false},
           Case{"Bearer " + key + " " + key, false},
           Case{"Bearer \r" + key, false},
           Case{"Bearer ", false},
           Case{"", false},
       }) {
    // The quotes make leading and trailing blanks visible in a failure message.
    EXPECT_EQ(bearerMatches(c.value, kBearerKey), c.matches) << '"' << c.value << '"';
  }
}

// The value is percent-decoded before it is compared, with hex digits in either case, while the
// name has to match exactly. With repeated names one right value is enough, wherever it stands.
TEST(QueryParameterMatches, AnyParameterOfThatExactNameHoldingTheSecretDecoded) {
  // A secret with a blank, a plus, a slash and a non-ASCII letter.
  const std::string secret = "k y+z/\xc3\xa9";
  struct Case {
    std::string query;
    bool matches;
  };
  // A cut-off escape is kept as text, so a value ending in "%C3%A" decodes to the byte C3 followed
  // by the two characters "%A" and misses the secret. In the same way a stray "%" at the end adds
  // one byte too many.
  for (const Case &c : {
           Case{"key=k%20y%2Bz%2F%C3%A9", true},
           Case{"key=k%20y%2bz%2f%c3%a9", true},
           Case{"key=k%20y+z/%C3%A9", true},
           Case{"a=1&key=k%20y+z/%C3%A9&b=2", true},
           Case{"key=wrong&key=k%20y+z/%C3%A9", true},
           Case{"key=k%20y+z/%C3%A9&key=wrong", true},
           Case{"&&key=k%20y+z/%C3%A9&", true},
           Case{"key=k+y%2Bz%2F%C3%A9", false}, // "+" is not a blank here
           Case{"key=k%20y+z/%C3%A", false},
           Case{"key=k%20y+z/%C3%A9%", false},
           Case{"key=k%20y+z/%C3", false},
           Case{"KEY=k%20y+z/%C3%A9", false},
           Case{"xkey=k%20y+z/%C3%A9", false},
           Case{"key_=k%20y+z/%C3%A9", false},
           Case{"keyk%20y+z/%C3%A9", false},
           Case{"key", false},
           Case{"key=", false},
           Case{"", false},
       }) {
    EXPECT_EQ(queryParameterMatches(c.query, "key", secret), c.matches) << c.query;
  }
  // A bad escape stays as it was written.
  EXPECT_TRUE(queryParameterMatches("token=%zz%4", "token", "%zz%4"));
}

// There is no normalising: a trailing slash, another case or a query still attached makes a
// different path, so a caller has to cut the query off first.
TEST(Listed, ComparesWholePathsByteForByte) {
  const std::vector<std::string> paths{"/healthz", "/slot/free"};
  EXPECT_TRUE(listed(paths, "/healthz"));
  EXPECT_TRUE(listed(paths, "/slot/free"));
  // "/slot" is here because it is a prefix of a listed path, which is not enough.
  for (const char *path : {"/healthz/", "/HEALTHZ", "/slot", "healthz", "", "/healthz?x"})
    EXPECT_FALSE(listed(paths, path)) << path;
  // An empty list matches nothing, not even the empty path.
  EXPECT_FALSE(listed({}, ""));
}

// A part has one to three digits and leading zeros are read as decimal, so "010" passes and "0001"
// does not. Signs, hex, blanks and any other number of parts are refused.
TEST(HostChecks, IPv4IsFourDecimalPartsOfAtMost255) {
  struct Case {
    std::string_view text;
    bool ipv4;
  };
  for (const Case &c : {
           Case{"127.0.0.1", true},   Case{"0.0.0.0", true},     Case{"255.255.255.255", true},
           Case{"010.001.0.1", true}, Case{"256.0.0.1", false},  Case{"1.2.3.256", false},
           Case{"999.1.1.1", false},  Case{"0001.2.3.4", false}, Case{"1.2.3", false},
           Case{"1.2.3.4.5", false},  Case{"1..3.4", false},     Case{".1.2.3", false},
           Case{"1.2.3.4.", false},   Case{"1.2.3.-4", false},   Case{"1.2.3.+4", false},
           Case{"1.2.3.4 ", false},   Case{"0x7f.0.0.1", false}, Case{"2130706433", false},
           Case{"", false},
       }) {
    EXPECT_EQ(isIPv4(c.text), c.ipv4) << c.text;
  }
}

// The text after "%" is the zone and is not checked for form or length, but an address has to
// stand before it, so "%25eth0" alone fails. Brackets are not part of the address; splitHost takes
// them off. The two 64-character cases show that length is harmless in the zone and fatal in the
// address.
TEST(HostChecks, IPv6IsWhatTheSystemReadsWithAnOptionalZone) {
  struct Case {
    std::string text;
    bool ipv6;
  };
  for (const Case &c : {
           Case{"::1", true},
           Case{"::", true},
           Case{"1:2:3:4:5:6:7:8", true},
           Case{"::ffff:127.0.0.1", true},
           Case{"fe80::1%25eth0", true},
           Case{"fe80::1%eth0", true},
           Case{"FE80::A", true},
           Case{"1:2:3:4:5:6:7:8:9", false},
           Case{":::", false},
           Case{"g::1", false},
           Case{"127.0.0.1", false},
           Case{"%25eth0", false},
           Case{"[::1]", false},
           Case{"", false},
           Case{"1:2:3:4:5:6:7:8%" + std::string(64, 'z'), true}, // a zone of any length
           Case{std::string(64, '0') + "::1", false},
       }) {
    EXPECT_EQ(isIPv6(c.text), c.ipv6) << c.text;
  }
}

// An empty name is a valid result, as "[]" and "" show; refusal is a separate outcome. Once a
// colon follows the name, at least one digit and nothing but digits must come after it.
TEST(HostChecks, SplitHostTakesThePortOffOrRefusesTheValue) {
  struct Case {
    std::string_view host;
    std::optional<std::string_view> name; // nullopt: refused
    // Not compared for refused values, so those rows just carry false.
    bool bracketed;
  };
  for (const Case &c : {
           Case{"box.lan", "box.lan", false},
           Case{"box.lan:19999", "box.lan", false},
           Case{"[::1]", "::1", true},
           Case{"[::1]:80", "::1", true},
           Case{"[]", "", true},
           Case{"", "", false},
           Case{"::1", std::nullopt, false}, // unbracketed: the port would be ":1"
           Case{"box.lan:", std::nullopt, false},
           Case{"box.lan:8o", std::nullopt, false},
           Case{"box.lan:80:90", std::nullopt, false},
           Case{"box.lan:-1", std::nullopt, false},
           Case{"[::1", std::nullopt, false},
           Case{"[::1]80", std::nullopt, false},
           Case{"[::1]:", std::nullopt, false},
           Case{"[::1]:x", std::nullopt, false},
       }) {
    const auto split = splitHost(c.host);
    // ASSERT leaves the test on a mismatch, so past the next line both split and c.name hold a
    // value and may be dereferenced.
    ASSERT_EQ(split.has_value(), c.name.has_value()) << c.host;
    if (!split) continue;
    EXPECT_EQ(split->name, *c.name) << c.host;
    EXPECT_EQ(split->bracketed, c.bracketed) << c.host;
  }
}

// Names are compared without regard to case and the ports are left out: "[Box.Lan]" matches
// "[box.lan]:1". Brackets on one side only make the shapes differ.
TEST(HostChecks, TheAdvertisedHostMatchesOnlyInTheSameShape) {
  // An IP address is accepted even with nothing advertised.
  EXPECT_TRUE(hostAccepted("[fe80::1%25eth0]:8080", ""));
  EXPECT_TRUE(hostAccepted("[Box.Lan]", "[box.lan]:1"));
  EXPECT_FALSE(hostAccepted("[box.lan]:80", "box.lan"));
  EXPECT_FALSE(hostAccepted("box.lan", "[box.lan]"));
  EXPECT_FALSE(hostAccepted("box.lan", "box.lan:x")) << "an advertised host that is refused";
  EXPECT_FALSE(hostAccepted("", "")) << "no name matches an empty advertised host";
  // Two equal values still fail when the name before the port is empty.
  EXPECT_FALSE(hostAccepted(":80", ":80"));
}

// The target is the wanted count, at least 1, plus a margin of 64, cut down to the hard limit:
// 1024 asks for 1088, or for 1050 under a hard limit of 1050. No value means there is nothing to
// gain, either because the soft limit already suffices or because it has reached the hard one.
TEST(ConnectionCap, TheSoftLimitIsRaisedTowardTheHardOneAsFarAsTheCapNeeds) {
  // Inside the limits this means unlimited; as the expected answer it means that no raise is asked
  // for.
  constexpr std::optional<std::uint64_t> kNone;
  struct Case {
    std::size_t wanted;
    // Filled by position, soft limit first and hard limit second.
    DescriptorLimits limits;
    std::optional<std::uint64_t> ask;
  };
  for (const Case &c : {
           Case{1024, {1024, 4096}, 1088},
           Case{1024, {256, kNone}, 1088},
           Case{1024, {1087, kNone}, 1088},
           Case{1024, {1024, 1050}, 1050},
           Case{1024, {1088, 4096}, kNone},
           Case{1024, {4096, 4096}, kNone},
           Case{1024, {1024, 1024}, kNone},
           Case{1024, {kNone, kNone}, kNone},
           Case{0, {32, 100}, 65},
           Case{0, {65, 100}, kNone},
       }) {
    // A missing limit is printed as 0, so the message alone does not tell it from a real limit of
    // 0.
    EXPECT_EQ(softLimitToAsk(c.wanted, c.limits), c.ask)
        << c.wanted << " under " << c.limits.soft.value_or(0) << "/" << c.limits.hard.value_or(0);
  }
}

// From 129 up the cap is the soft limit less 64, so 129 leaves 65. At 128 and below it is half the
// limit, 100 giving 50 where subtraction would leave 36. The result never exceeds the wanted
// count, except that 0 is lifted to 1.
TEST(ConnectionCap, ConnectionsLeaveTheMarginFreeAndNeverDropToNone) {
  // Catches arithmetic that overflows: the wanted count plus 64 would wrap round to 63, whereas
  // 4096 has to give 4032.
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t wanted;
    std::optional<std::uint64_t> softLimit;
    std::size_t cap;
  };
  for (const Case &c : {
           Case{1024, std::nullopt, 1024},
           Case{0, std::nullopt, 1},
           Case{1024, 4096, 1024},
           Case{1024, 1088, 1024},
           Case{1024, 1087, 1023},
           Case{1024, 256, 192},
           Case{1024, 129, 65},
           Case{1024, 128, 64}, // a small limit: half of it
           Case{1024, 100, 50},
           Case{1024, 1, 1},
           Case{1024, 0, 1},
           Case{10, 4096, 10},
           Case{kMost, 4096, 4032},
       }) {
    EXPECT_EQ(connectionsWithin(c.wanted, c.softLimit), c.cap)
        << c.wanted << " under " << c.softLimit.value_or(0);
  }
  // No limit can be passed in here, so the calls keep to counts whose answer is the floor of 1.
  EXPECT_EQ(connectionCap(1), 1u);
  EXPECT_EQ(connectionCap(0), 1u);
}

// A code without a phrase gives "Unknown" rather than an empty string, including codes inside the
// usual range such as 306 and 418. The sign and all digits count: neither -200 nor 1200 is taken
// for 200.
TEST(ReplyHead, ReasonPhrasesAndUnknownCodes) {
  struct Case {
    int status;
    std::string_view reason;
  };
  for (const Case &c : {
           Case{100, "Continue"},
           Case{200, "OK"},
           Case{204, "No Content"},
           Case{401, "Unauthorized"},
           Case{404, "Not Found"},
           Case{405, "Method Not Allowed"},
           Case{413, "Payload Too Large"},
           Case{421, "Misdirected Request"},
           Case{431, "Request Header Fields Too Large"},
           Case{500, "Internal Server Error"},
           Case{501, "Not Implemented"},
           Case{503, "Service Unavailable"},
           Case{599, "Network Connect Timeout Error"},
           Case{418, "Unknown"},
           Case{306, "Unknown"},
           Case{0, "Unknown"},
           Case{-200, "Unknown"},
           Case{1200, "Unknown"},
       }) {
    EXPECT_EQ(reasonPhrase(c.status), c.reason) << c.status;
  }
}

// The order is status line, Content-Type, the caller's fields, then the body's framing, then
// Connection. Statuses 101, 204 and 304 get no framing field at all, even when chunked is set.
TEST(ReplyHead, FieldsFollowTheStatusLineInTheirOrder) {
  struct Case {
    std::string_view name;
    int status;
    // When empty, a reply with body bytes falls back to text/plain, and one without any sends no
    // Content-Type.
    std::string_view type;
    Headers headers;
    // Still announced for a HEAD request, where 5 gives "Content-Length: 5"; a chunked reply
    // leaves it out and sends Transfer-Encoding instead.
    std::size_t bodyBytes;
    Framing framing;
    std::string_view head;
  };
  // The mixed case of the names is deliberate input: fields go out spelled and ordered as given.
  const Headers twoFields{{"X-Quarn-Slot", "slot-1"}, {"cache-control", "no-store"}};
  for (const Case &c : {
           Case{"text",
                200,
                "text/plain; charset=utf-8",
                {},
                3,
                {},
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                "Content-Length: 3\r\n\r\n"},
           Case{"typeless body",
                200,
                "",
                {},
                1,
                {},
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n"},
           Case{"empty body", 200, "", {}, 0, {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
           Case{"fields kept as given",
                404,
                "application/json",
                twoFields,
                12,
                {},
                "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\n"
                "X-Quarn-Slot: slot-1\r\ncache-control: no-store\r\nContent-Length: 12\r\n\r\n"},
           Case{"chunked",
                200,
                "text/plain",
                {},
                0,
                {.chunked = true},
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                "Transfer-Encoding: chunked\r\n\r\n"},
           Case{"head",
                200,
                "",
                {},
                5,
                {.headRequest = true},
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
           Case{"no content", 204, "", {}, 0, {.chunked = true}, "HTTP/1.1 204 No Content\r\n\r\n"},
           Case{"not modified", 304, "", {}, 0, {}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
           Case{"informational", 101, "", {}, 0, {}, "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
           Case{"close",
                413,
                "",
                {},
                0,
                {.close = true},
                "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
           Case{"close wins",
                200,
                "",
                {},
                0,
                {.close = true, .keepAliveHttp10 = true},
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
           Case{"1.0 kept alive",
                200,
                "",
                {},
                0,
                {.keepAliveHttp10 = true},
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
           Case{"unknown status",
                299,
                "",
                {},
                0,
                {},
                "HTTP/1.1 299 Unknown\r\nContent-Length: 0\r\n\r\n"},
       }) {
    EXPECT_EQ(formatHead(c.status, c.type, c.headers, c.bodyBytes, c.framing), c.head) << c.name;
  }
}

// The size is in lower-case hex without padding: 15 bytes give "f", 16 give "10" and 4096 give
// "1000". As an empty piece yields the final chunk, a caller with nothing to send yet must not
// pass one on.
TEST(ReplyHead, ChunksCarryTheirSizeInHexAndAnEmptyPieceEndsTheBody) {
  struct Case {
    std::string piece;
    std::string chunk;
  };
  for (const Case &c : {
           Case{"", "0\r\n\r\n"}, Case{"a", "1\r\na\r\n"},
           Case{std::string(15, 'x'), "f\r\n" + std::string(15, 'x') + "\r\n"},
           Case{std::string(16, 'x'), "10\r\n" + std::string(16, 'x') + "\r\n"},
           Case{std::string(4096, 'x'), "1000\r\n" + std::string(4096, 'x') + "\r\n"},
           Case{"\r\n0\r\n\r\n", "7\r\n\r\n0\r\n\r\n\r\n"}, // a piece's bytes are not looked at
       }) {
    // Prints the size, since a piece may be thousands of bytes long or consist of line breaks.
    EXPECT_EQ(chunkOf(c.piece), c.chunk) << c.piece.size();
  }
}

} // namespace
} // namespace quarn::net
