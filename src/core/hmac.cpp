/*
 * Builds and checks HMAC values over newline-joined fields, and makes the random hex that goes
 * with them. Signing and checking share requestMessage(), so both sides hash the same bytes; a
 * change to the field order or the label there changes every signature. A failed HMAC comes back
 * as an empty string, which digestEquals() refuses, so failure ends as a mismatch.
 */
#include "core/hmac.hpp"

#include <array>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/text.hpp"

namespace quarn {
namespace {

// The labels that keep the uses apart: a value made for one is never valid
// for another.
constexpr std::string_view kRequestLabel = "quarn-request-v1";
constexpr std::string_view kIdentityLabel = "quarn-identity-v1";

std::string toHex(const unsigned char *data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// Fields joined by newlines: the label first, the free-form one (a body)
// last.
std::string joinLines(std::initializer_list<std::string_view> fields) {
  std::size_t size = 0;
  for (const std::string_view field : fields)
    size += field.size() + 1;
  std::string out;
  out.reserve(size);
  for (const std::string_view field : fields) {
    // The separator depends on what is already written, so the first field must not be empty; both
    // labels meet this. Later empty fields still get their newline, which keeps the positions of
    // the others fixed.
    if (!out.empty()) out += '\n';
    out += field;
  }
  return out;
}

std::string requestMessage(std::string_view audience, std::string_view timestamp,
                           std::string_view method, std::string_view path, std::string_view body) {
  return joinLines({kRequestLabel, audience, timestamp, method, path, body});
}

// Plain decimal digits that fit 64 bits; nothing else (no sign, no blank).
bool readSeconds(std::string_view text, std::int64_t &out) {
  // The largest 64-bit value, 9223372036854775807, has 19 digits, so longer text is refused before
  // any digit is read, leading zeros included.
  if (text.empty() || text.size() > 19) return false;
  Int64Digits n(false, 10);
  for (const char c : text) {
    if (c < '0' || c > '9' || !n.add(c - '0')) return false;
  }
  out = n.value();
  return true;
}

} // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  static constexpr unsigned char kNothing = 0;
  // An empty view may carry a null data pointer, so HMAC gets the address of a real byte with
  // length 0.
  const auto *data =
      message.empty() ? &kNothing : reinterpret_cast<const unsigned char *>(message.data());
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, message.size(),
           digest.data(), &size) == nullptr) {
    return {}; // matches nothing: digestEquals refuses an empty side
  }
  return toHex(digest.data(), size);
}

Result<std::string> randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes)) != 1) {
    return fail("no random bytes from the system's generator");
  }
  return toHex(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

bool digestEquals(std::string_view a, std::string_view b) {
  // The empty check keeps two failed digests from comparing equal. CRYPTO_memcmp needs equal
  // lengths, and its time does not depend on where the contents differ.
  if (a.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string slotAudience(std::string_view slotName) { return "slot " + std::string(slotName); }

RequestSignature signRequest(std::string_view key, std::string_view audience,
                             std::int64_t unixSeconds, std::string_view method,
                             std::string_view path, std::string_view body) {
  RequestSignature out;
  out.timestamp = std::to_string(unixSeconds);
  out.signature = hmacSha256Hex(key, requestMessage(audience, out.timestamp, method, path, body));
  return out;
}

bool signatureValid(std::string_view key, std::string_view audience, std::int64_t nowUnixSeconds,
                    const RequestSignature &given, std::string_view method, std::string_view path,
                    std::string_view body) {
  // With no key configured nothing is valid, even a signature correctly made under the empty key.
  if (key.empty()) return false;
  std::int64_t at = 0;
  if (!readSeconds(given.timestamp, at)) return false;
  const std::int64_t window = kSignatureWindow.count();
  // Both ends are included: with now at 1000 and a window of 300, timestamps from 700 to 1300
  // pass.
  if (at < nowUnixSeconds - window || at > nowUnixSeconds + window) return false;
  // Only the body may hold a line end: no other field can take its place.
  if (path.find('\n') != std::string_view::npos) return false;
  // Hashes the timestamp text as received, not the parsed number, since the sender signed that
  // text.
  const std::string expected =
      hmacSha256Hex(key, requestMessage(audience, given.timestamp, method, path, body));
  // Only the given side is lowered, so upper-case hex is accepted too; toHex() already writes
  // lower case.
  return digestEquals(lowerAscii(given.signature), expected);
}

std::string identityProof(std::string_view key, std::string_view audience,
                          std::string_view challenge) {
  return hmacSha256Hex(key, joinLines({kIdentityLabel, audience, challenge}));
}

void releaseThreadCryptoState() { OPENSSL_thread_stop(); }

std::string withRelayToken(std::string_view url, std::string_view token) {
  std::string out(url);
  if (token.empty()) return out;
  // "/hook" becomes "/hook?token=ab", and "/hook?x=1" becomes "/hook?x=1&token=ab". The token is
  // added without percent-encoding, which suits hex.
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += kRelayTokenParameter;
  out += '=';
  out += token;
  return out;
}

} // namespace quarn
