/*
 * Checks that a webhook delivery was signed with a known secret and hands back its payload.
 * verifiedPayload drives the rest: it takes the signature from the headers, extracts the payload,
 * and compares the signature with the HMAC under each non-empty secret. No state is kept between
 * calls. For a form body the HMAC covers the decoded field, so decoding has to come before the
 * comparison.
 */
#include "relayd/signature.hpp"

#include "core/hmac.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace quarn::relayd {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kPayloadField = "payload";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form value decoded: '+' is a blank, %XX a byte; a '%' not followed by
// two hex digits stays as written.
std::string decodeFormValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    // Both digits must lie inside the value, so a cut-off "%7" at the end is kept as text. For
    // "%7B" the digits give 7 * 16 + 11 = 123, the byte '{'.
    if (c == '%' && i + 2 < value.size()) {
      const int high = hexValue(value[i + 1]);
      const int low = hexValue(value[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

bool isFormBody(const net::Headers &headers) {
  const auto type = net::findHeader(headers, "Content-Type");
  if (!type) return false;
  // Parameters after ';' and blanks around the type are dropped, so
  // "application/x-www-form-urlencoded; charset=utf-8" counts as a form too.
  const std::string_view mediaType = trimSpace(std::string_view(*type).substr(0, type->find(';')));
  return equalFold(mediaType, kFormType);
}

} // namespace

Result<std::vector<std::string>> readWebhookSecrets(const std::string &path) {
  return readSecretLines(path);
}

Result<std::string> deliveryPayload(const net::Headers &headers, std::string_view body) {
  if (!isFormBody(headers)) return std::string(body);
  // Walks the '&'-separated fields and takes the first match. In "a=1&payload=%7B%7D" the field
  // "a=1" is skipped, four characters are removed, and the next field decodes to "{}". Field names
  // are compared undecoded, and "payload=" gives an empty payload, not an error.
  while (true) {
    const auto amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    const auto equals = field.find('=');
    if (equals != std::string_view::npos && field.substr(0, equals) == kPayloadField) {
      return decodeFormValue(field.substr(equals + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fail("form body without a payload field");
}

std::string deliverySignature(const net::Headers &headers) {
  for (const char *name : {"X-Forgejo-Signature", "X-Gitea-Signature"}) {
    // An empty header counts as absent, so the next name still gets its turn.
    if (auto value = net::findHeader(headers, name); value && !value->empty()) return *value;
  }
  if (auto hub = net::findHeader(headers, "X-Hub-Signature-256")) {
    constexpr std::string_view kPrefix = "sha256=";
    if (hub->starts_with(kPrefix)) return hub->substr(kPrefix.size());
  }
  return {};
}

Result<std::string> verifiedPayload(const net::Headers &headers, std::string_view body,
                                    const std::vector<std::string> &secrets) {
  // Upper-case hex digits and surrounding blanks in the header do not make a signature fail.
  const std::string given = lowerAscii(trimSpace(deliverySignature(headers)));
  if (given.empty()) return fail("invalid signature");
  auto payload = deliveryPayload(headers, body);
  if (!payload) return fail("invalid signature");
  // Stays false for an empty list of secrets, so without a secret nothing passes.
  bool valid = false;
  for (const std::string &secret : secrets) {
    // Every secret is tried, so the time taken does not tell which matched.
    if (!secret.empty() && digestEquals(given, hmacSha256Hex(secret, *payload))) valid = true;
  }
  if (!valid) return fail("invalid signature");
  // The caller gets the very text the HMAC was computed over, and need not extract it from the
  // body again.
  return std::move(*payload);
}

} // namespace quarn::relayd
