/*
 * Checks request signing from the bottom up: the raw HMAC against known answers, random values,
 * signatures over a whole request, identity proofs and the relay token in a URL. Signing and
 * checking take the time as an argument, so the tests use a fixed instant and do not depend on the
 * clock.
 */
#include "core/hmac.hpp"

#include <set>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// The published HMAC-SHA256 test vectors (RFC 4231, cases 1 and 2).
TEST(Hmac, MatchesThePublishedVectors) {
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hmac, RandomHexIsFreshEachTime) {
  // A set drops duplicates, so 50 entries after 50 rounds mean that no value came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto value = randomHex(16);
    ASSERT_TRUE(value);
    // 16 is a count of bytes, and each byte is written as two hex digits.
    EXPECT_EQ(value->size(), 32u);
    EXPECT_EQ(value->find_first_not_of("0123456789abcdef"), std::string::npos) << *value;
    seen.insert(*value);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// A signature holds for exactly the audience, method, path and body it was
// made for, and for five minutes either side of its timestamp.
TEST(Hmac, ASignatureHoldsOnlyForWhatItWasMadeForAndOnlyForAWhile) {
  const std::string key = "k3y-0123456789abcdef";
  const std::int64_t t = 1'800'000'000;
  // One signature serves the whole table. Each failing case changes one thing about the request,
  // the key, the time or the signature, so a wrong verdict points at what was changed.
  const RequestSignature good =
      signRequest(key, slotAudience("quarn-slot-2"), t, "POST", "/wakeup", R"({"event":"x"})");
  EXPECT_EQ(good.timestamp, "1800000000");
  EXPECT_EQ(good.signature.size(), 64u);
  struct Case {
    const char *name;
    std::string key, audience;
    std::int64_t now;
    RequestSignature given;
    std::string method, path, body;
    bool valid;
  };
  const std::string a2 = slotAudience("quarn-slot-2");
  const std::string body = R"({"event":"x"})";
  // The window includes its ends: t + 300 passes and t + 301 fails. The changed timestamp is one
  // second off, well inside the window, so it has to be refused by the signature. "+1800000000"
  // and " 1800000000" name the same number as the signed text but must fail too. The case with the
  // moved body shifts its first "{" behind a newline in the path, which must not pass for the
  // original split.
  const Case cases[] = {
      {"as made", key, a2, t, good, "POST", "/wakeup", body, true},
      {"five minutes later", key, a2, t + 300, good, "POST", "/wakeup", body, true},
      {"five minutes earlier", key, a2, t - 300, good, "POST", "/wakeup", body, true},
      {"a second too late", key, a2, t + 301, good, "POST", "/wakeup", body, false},
      {"a second too early", key, a2, t - 301, good, "POST", "/wakeup", body, false},
      {"another slot", key, slotAudience("quarn-slot-3"), t, good, "POST", "/wakeup", body, false},
      {"another key", key + "x", a2, t, good, "POST", "/wakeup", body, false},
      {"no key", "", a2, t, good, "POST", "/wakeup", body, false},
      {"another method", key, a2, t, good, "PUT", "/wakeup", body, false},
      {"another path", key, a2, t, good, "POST", "/slot/free", body, false},
      {"another body", key, a2, t, good, "POST", "/wakeup", R"({"event":"y"})", false},
      {"body moved into the path", key, a2, t, good, "POST", "/wakeup\n{", body.substr(1), false},
      {"timestamp changed",
       key,
       a2,
       t,
       {"1800000001", good.signature},
       "POST",
       "/wakeup",
       body,
       false},
      {"timestamp with a sign",
       key,
       a2,
       t,
       {"+1800000000", good.signature},
       "POST",
       "/wakeup",
       body,
       false},
      {"timestamp with a blank",
       key,
       a2,
       t,
       {" 1800000000", good.signature},
       "POST",
       "/wakeup",
       body,
       false},
      {"no timestamp", key, a2, t, {"", good.signature}, "POST", "/wakeup", body, false},
      {"no signature", key, a2, t, {good.timestamp, ""}, "POST", "/wakeup", body, false},
      {"signature cut short",
       key,
       a2,
       t,
       {good.timestamp, good.signature.substr(0, 63)},
       "POST",
       "/wakeup",
       body,
       false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(signatureValid(c.key, c.audience, c.now, c.given, c.method, c.path, c.body), c.valid)
        << c.name;
  }
}

// An identity proof is bound to the challenge and the slot's name, and is
// never a signature (each use has a label of its own).
TEST(Hmac, IdentityProofsDependOnChallengeAndName) {
  const std::string key = "k3y-0123456789abcdef";
  const std::string proof = identityProof(key, slotAudience("quarn-slot-1"), "c1");
  // The same inputs give the same proof, so whoever holds the key can compute it again and
  // compare.
  EXPECT_EQ(proof, identityProof(key, slotAudience("quarn-slot-1"), "c1"));
  EXPECT_NE(proof, identityProof(key, slotAudience("quarn-slot-1"), "c2"));
  EXPECT_NE(proof, identityProof(key, slotAudience("quarn-slot-2"), "c1"));
  EXPECT_NE(proof, identityProof("other-key-0123456", slotAudience("quarn-slot-1"), "c1"));
  // Two empty digests do not match, so a missing proof cannot equal another missing one.
  EXPECT_FALSE(digestEquals("", ""));
  EXPECT_TRUE(digestEquals(proof, proof));
}

TEST(Hmac, RelayTokenGoesIntoTheQuery) {
  // The token is joined with "?", or with "&" when the URL has a query already; an empty token
  // leaves the URL as it was.
  EXPECT_EQ(withRelayToken("http://h:1/wakeup", "ab12"), "http://h:1/wakeup?token=ab12");
  EXPECT_EQ(withRelayToken("http://h:1/wakeup?x=1", "ab12"), "http://h:1/wakeup?x=1&token=ab12");
  EXPECT_EQ(withRelayToken("http://h:1/wakeup", ""), "http://h:1/wakeup");
}

} // namespace
} // namespace quarn
