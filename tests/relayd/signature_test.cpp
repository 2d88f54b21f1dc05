/*
 * Checks how the relay tells a webhook body it may act on from one it must refuse, and how it
 * reads the shared secrets. A signature is an HMAC over bytes, so the tests hold one payload fixed
 * and vary the header, the secret or single blanks in the body. verifiedPayload gives back the
 * JSON text once a signature fits; deliveryPayload unpacks a body without asking for one. For form
 * bodies, the signature is compared with the decoded payload and not with the form text.
 */
#include "relayd/signature.hpp"

#include <cctype>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/hmac.hpp"
#include "support/temp_dir.hpp"

namespace quarn::relayd {
namespace {

// Indented, as Forgejo writes its payloads.
constexpr std::string_view kPayload = "{\n  \"action\": \"created\",\n  \"issue\": {\n"
                                      "    \"number\": 42\n  }\n}";

std::string lowerToUpper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

net::Headers withSignature(const std::string &name, const std::string &value) {
  return {{"Content-Type", "application/json"}, {name, value}};
}

TEST(WebhookSignature, AcceptsOnlyTheHmacOfTheBodyAsReceived) {
  const std::vector<std::string> secrets = {"new-secret", "old-secret"};
  const std::string good = hmacSha256Hex("new-secret", kPayload);
  const std::string old = hmacSha256Hex("old-secret", kPayload);
  std::string reindented(kPayload);
  // Two blanks become four in front of action: the same JSON but other bytes, so the signature
  // over kPayload no longer fits.
  reindented.replace(reindented.find("  \"action\""), 2, "    ");
  // Hex digits may come in either case and with blanks before them. In these cases only
  // X-Hub-Signature-256 carries the sha256= prefix, and there it is required. A SHA-256 HMAC has
  // 64 hex digits, so the truncated case sends exactly the first half of a good one and must still
  // be refused.
  const struct {
    const char *name;
    net::Headers headers;
    std::string body;
    bool valid;
  } cases[] = {
      {"good", withSignature("X-Forgejo-Signature", good), std::string(kPayload), true},
      {"upper-case hex", withSignature("X-Forgejo-Signature", "  " + lowerToUpper(good)),
       std::string(kPayload), true},
      {"second secret of a rotation", withSignature("X-Forgejo-Signature", old),
       std::string(kPayload), true},
      {"only X-Gitea-Signature", withSignature("x-gitea-signature", good), std::string(kPayload),
       true},
      {"only X-Hub-Signature-256", withSignature("X-Hub-Signature-256", "sha256=" + good),
       std::string(kPayload), true},
      {"X-Hub-Signature-256 without its prefix", withSignature("X-Hub-Signature-256", good),
       std::string(kPayload), false},
      {"bad", withSignature("X-Forgejo-Signature", hmacSha256Hex("guess", kPayload)),
       std::string(kPayload), false},
      {"truncated", withSignature("X-Forgejo-Signature", good.substr(0, 32)), std::string(kPayload),
       false},
      {"missing", {{"Content-Type", "application/json"}}, std::string(kPayload), false},
      {"empty, as a webhook without a secret sends it", withSignature("X-Forgejo-Signature", ""),
       std::string(kPayload), false},
      {"re-indented after signing", withSignature("X-Forgejo-Signature", good), reindented, false},
      {"a blank added at the end", withSignature("X-Forgejo-Signature", good),
       std::string(kPayload) + "\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = verifiedPayload(c.headers, c.body, secrets);
    if (!c.valid) {
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().message(), "invalid signature");
      continue;
    }
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_EQ(*payload, c.body);
  }
  // With no secrets there is nothing to verify against, and even a good signature is refused
  // rather than let through.
  EXPECT_FALSE(verifiedPayload(withSignature("X-Forgejo-Signature", good), kPayload, {}));
}

TEST(WebhookSignature, FormBodyIsSignedOverItsDecodedPayload) {
  // Form encoding of the payload: blanks as '+', everything else but
  // letters and digits as %XX.
  std::string form = "payload=";
  for (const char c : kPayload) {
    if (c == ' ') {
      form += '+';
    } else if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      form += c;
    } else {
      // For example, { is written as %7B and a line break as %0A.
      form += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  const std::string overJson = hmacSha256Hex("s3cret", kPayload);
  const std::string overForm = hmacSha256Hex("s3cret", form);
  const net::Headers formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto headers = formType;
  headers.emplace_back("X-Forgejo-Signature", overJson);
  auto payload = verifiedPayload(headers, form, {"s3cret"});
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(*payload, kPayload);
  // A signature over the encoded form, as it travels, is refused even though the secret is right.
  auto other = formType;
  other.emplace_back("X-Forgejo-Signature", overForm);
  EXPECT_FALSE(verifiedPayload(other, form, {"s3cret"}));
  // Without a signature, the same JSON (the unsigned mode reads it here).
  auto unsignedPayload = deliveryPayload(formType, "other=1&" + form);
  ASSERT_TRUE(unsignedPayload);
  EXPECT_EQ(*unsignedPayload, kPayload);
  // Above, payload was found behind another field; a form that has no such field is an error and
  // not an empty payload.
  EXPECT_FALSE(deliveryPayload(formType, "other=1"));
  // A JSON body is taken as it is, whatever it holds.
  EXPECT_EQ(*deliveryPayload({}, form), form);
}

TEST(WebhookSignature, SecretsAreTheLinesOfAnOwnerOnlyFile) {
  testing::TempDir dir;
  // Blanks around a secret, the \r of a Windows line end and empty lines must not become part of
  // the list.
  const std::string path = dir.write("secrets", "  new-secret \n\nold-secret\r\n").string();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto secrets = readWebhookSecrets(path);
  ASSERT_TRUE(secrets) << secrets.error().message();
  EXPECT_EQ(*secrets, (std::vector<std::string>{"new-secret", "old-secret"}));
  // Mode 0640 lets the group read the file, which is enough to refuse it, and the message has to
  // name the path.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto open = readWebhookSecrets(path);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find(path), std::string::npos);
  const std::string blank = dir.write("blank", "\n \n").string();
  ASSERT_EQ(::chmod(blank.c_str(), 0600), 0);
  // Lines with nothing but blanks hold no secret. An empty list would have every signature
  // refused, as the first test shows, so reading the file fails instead.
  auto empty = readWebhookSecrets(blank);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "secret file " + blank + " is empty");
}

} // namespace
} // namespace quarn::relayd
