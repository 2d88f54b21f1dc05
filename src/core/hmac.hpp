// Proving that one holds the shared key without sending it: HMAC-SHA256
// (OpenSSL's libcrypto) over what is sent, under the key. Three uses, each
// with a label of its own so that no one value serves for another:
// - a signed request: the dispatcher's posts to a slot carry a timestamp
//   and a signature over the method, path and body, bound to the slot's name;
// - an identity proof: the slot's answer to a random challenge;
// - a relay token: a random value of one run of a service, which it adds to
//   the URL it registers with the relay and accepts on that route alone.
// Whoever takes over a slot's address gets signatures and proofs that no
// other service accepts, and the token of that address alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// HMAC-SHA256 of message under key, as 64 lower-case hex digits.
[[nodiscard]] std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Frees what libcrypto keeps for the calling thread (its error queue): for
// a pool thread about to end, so that nothing of it outlives the thread
// when the process ends soon after.
void releaseThreadCryptoState();
// `bytes` bytes from the system's secure random generator, as hex digits.
[[nodiscard]] Result<std::string> randomHex(std::size_t bytes);
// Equal contents, in a time that depends on the lengths only.
[[nodiscard]] bool digestEquals(std::string_view a, std::string_view b);

// Who a signed request or an identity proof is for: one slot, by the name
// the dispatcher knows it by and the listener reports.
[[nodiscard]] std::string slotAudience(std::string_view slotName);

// The fields of a signed request.
inline constexpr char kTimestampField[] = "X-Quarn-Timestamp"; // Unix seconds
inline constexpr char kSignatureField[] = "X-Quarn-Signature"; // hex HMAC
// How far a signed request's timestamp may be from the receiver's clock.
inline constexpr std::chrono::seconds kSignatureWindow{300};

struct RequestSignature {
  std::string timestamp{}; // decimal Unix seconds
  std::string signature{}; // 64 hex digits
};

// Signs method, path (without the query) and body for the audience, at the
// given time.
[[nodiscard]] RequestSignature signRequest(std::string_view key, std::string_view audience,
                                           std::int64_t unixSeconds, std::string_view method,
                                           std::string_view path, std::string_view body);
// True when the signature is one signRequest makes for this audience and
// request, and its timestamp (plain digits) is within kSignatureWindow of
// now. Compared in constant time.
[[nodiscard]] bool signatureValid(std::string_view key, std::string_view audience,
                                  std::int64_t nowUnixSeconds, const RequestSignature &given,
                                  std::string_view method, std::string_view path,
                                  std::string_view body);

// The identity challenge: a random value the dispatcher sends with
// GET /healthz, and the proof a keyed listener answers with.
inline constexpr char kChallengeField[] = "X-Quarn-Challenge";
inline constexpr char kProofField[] = "X-Quarn-Proof";
// A challenge longer than this is not answered.
inline constexpr std::size_t kMaxChallengeBytes = 128;
[[nodiscard]] std::string identityProof(std::string_view key, std::string_view audience,
                                        std::string_view challenge);

// The query parameter that carries a relay token ("token=<hex>").
inline constexpr std::string_view kRelayTokenParameter = "token";
// url with "token=<token>" added to its query; url itself for an empty token.
[[nodiscard]] std::string withRelayToken(std::string_view url, std::string_view token);

} // namespace quarn
