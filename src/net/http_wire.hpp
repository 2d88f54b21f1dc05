// The pieces of HTTP/1.1 the server reads and writes that need neither a
// socket nor Boost: the checks it makes on a request's head, its cap on
// connections, and the head and chunks of its replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/headers.hpp"

namespace quarn::net {

// s without the blanks and tabs around it (a field value's optional white space).
[[nodiscard]] std::string_view trimFieldValue(std::string_view s);

// Whether an Authorization value is "Bearer <key>" (scheme in any case; constant time).
[[nodiscard]] bool bearerMatches(std::string_view value, std::string_view key);
// Whether a query parameter `name` holds the secret (value percent-decoded, "+" kept).
[[nodiscard]] bool queryParameterMatches(std::string_view query, std::string_view name,
                                         std::string_view secret);

// Whether path is one of paths, byte for byte.
[[nodiscard]] bool listed(const std::vector<std::string> &paths, std::string_view path);

// Four dot-separated decimal parts of one to three digits, each at most 255.
[[nodiscard]] bool isIPv4(std::string_view s);
// An IPv6 address in any form inet_pton reads, with an optional zone after '%'.
[[nodiscard]] bool isIPv6(std::string_view s);

// A Host value's name, and whether it was in brackets.
struct HostName {
  std::string_view name;
  bool bracketed = false;
};
// The name in a Host value "name[:port]" or "[name][:port]"; nullopt when malformed.
[[nodiscard]] std::optional<HostName> splitHost(std::string_view host);

// Whether a keyless server with refuseForeignHosts answers a request with
// this Host value: an IPv4 address, a bracketed IPv6 address, localhost or
// the advertised host (names in any case), each with an optional port.
[[nodiscard]] bool hostAccepted(std::string_view host, std::string_view advertisedHost);

// Descriptors kept free for all but connections (files, pipes, the services' own calls).
inline constexpr std::size_t kDescriptorMargin = 64;
// A process's limits on open descriptors; nullopt stands for no limit.
struct DescriptorLimits {
  std::optional<std::uint64_t> soft;
  std::optional<std::uint64_t> hard;
};
// The soft limit to ask for (at most the hard one); nullopt when it needs no raise.
[[nodiscard]] std::optional<std::uint64_t> softLimitToAsk(std::size_t wanted,
                                                          DescriptorLimits limits);
// The connections a soft limit leaves room for beside the margin, from 1 to `wanted`.
[[nodiscard]] std::size_t connectionsWithin(std::size_t wanted,
                                            std::optional<std::uint64_t> softLimit);
// connectionsWithin the process's soft limit, raised first as far as `wanted` needs.
[[nodiscard]] std::size_t connectionCap(std::size_t wanted);

// The reason phrase of a status line ("Not Found"); "Unknown" for a code without one.
[[nodiscard]] std::string_view reasonPhrase(int status);
// Whether a reply with this status carries a body (not 1xx, 204 or 304).
[[nodiscard]] bool statusHasBody(int status);

// How a reply goes on the wire besides its own fields.
struct Framing {
  bool headRequest = false; // the length is announced, the body not sent
  bool chunked = false;     // the body follows in chunks (a producer's)
  bool close = false;
  bool keepAliveHttp10 = false; // a 1.0 client asked to keep the connection
};
// A reply's status line and fields, up to the empty line that comes before the body.
[[nodiscard]] std::string formatHead(int status, std::string_view contentType,
                                     const Headers &headers, std::size_t bodyBytes,
                                     Framing framing);
// One piece of a chunked body; the empty piece is the last chunk (no trailer fields).
[[nodiscard]] std::string chunkOf(std::string_view piece);

} // namespace quarn::net
