/*
 * Checks parts of a request's head, works out how many connections the descriptor limit allows,
 * and writes reply heads and body chunks as text. The request checks build on one another:
 * hostAccepted splits both the received and the advertised host with splitHost before it compares
 * names, and bearerMatches trims before it looks for the scheme. connectionCap talks to the system
 * and leaves the arithmetic to softLimitToAsk and connectionsWithin, which depend on their
 * arguments alone. A reply starts with formatHead; when it is chunked, chunkOf wraps each piece
 * and then the empty one that ends the body.
 */
#include "net/http_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace quarn::net {
namespace {

// Empty input is refused, so callers need no length test of their own: "1..2.3" fails in isIPv4 on
// its empty second part.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void appendField(std::string &out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// reasonPhrase searches these rows by bisection, so a new one must go where it keeps the statuses
// ascending.
struct Reason {
  int status;
  std::string_view phrase;
};
// The codes with a reason phrase, in order.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {444, "Connection Closed Without Response"},
    {451, "Unavailable For Legal Reasons"},
    {499, "Client Closed Request"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {599, "Network Connect Timeout Error"},
};

// RLIM_INFINITY is a marker, not a count; as nullopt it cannot enter the later sums as a huge
// number.
std::optional<std::uint64_t> limitValue(rlim_t value) {
  if (value == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

} // namespace

// The result is a view into the caller's characters and is valid no longer than they are.
std::string_view trimFieldValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool bearerMatches(std::string_view value, std::string_view key) {
  // Trimming first means something must follow the scheme: "Bearer " shrinks to six characters,
  // fewer than the seven of kScheme, and is refused.
  value = trimFieldValue(value);
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size() || !equalFold(value.substr(0, kScheme.size()), kScheme))
    return false;
  return constantTimeEquals(trimFieldValue(value.substr(kScheme.size())), key);
}

// Every parameter by that name is compared, so how many come before the
// one that matches does not show in the time taken.
bool queryParameterMatches(std::string_view query, std::string_view name, std::string_view secret) {
  bool found = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    // The size test keeps param[name.size()] in range, and the '=' stops longer names: for "key",
    // both "keys=1" and a bare "key" are passed over. The name is compared as sent, without
    // decoding.
    if (param.size() > name.size() && param.starts_with(name) && param[name.size()] == '=') {
      // The comparison stands left of || so that it still runs once found is true; swapped, it
      // would be skipped after a match.
      found = constantTimeEquals(percentDecode(param.substr(name.size() + 1)), secret) || found;
    }
    // npos + 1 wraps to 0, so without this exit the last parameter would be read forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

bool listed(const std::vector<std::string> &paths, std::string_view path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes whatever remains, so "1.2.3.4.5" fails on "4.5", which is not all
    // digits.
    const auto dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = s.substr(0, dot);
    if (!allDigits(digits) || digits.size() > 3) return false;
    int value = 0;
    for (char c : digits)
      value = value * 10 + (c - '0');
    if (value > 255) return false;
    // On the last part dot equals s.size(), and dot + 1 would step past the end.
    s.remove_prefix(std::min(dot + 1, s.size()));
  }
  return true;
}

bool isIPv6(std::string_view s) {
  s = s.substr(0, s.find('%')); // a zone, as in fe80::1%25eth0
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  // INET6_ADDRSTRLEN counts the terminator, so text of that length or more is refused.
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in6_addr address{};
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

std::optional<HostName> splitHost(std::string_view host) {
  std::string_view port;
  HostName out;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out = {host.substr(1, close - 1), true};
    port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else {
    // The first colon ends the name, so IPv6 without brackets is malformed: "::1" gives an empty
    // name and the port "::1", and ":1" is not all digits.
    const auto colon = host.find(':');
    out.name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  if (!port.empty() && !allDigits(port.substr(1))) return std::nullopt;
  return out;
}

bool hostAccepted(std::string_view host, std::string_view advertisedHost) {
  const auto split = splitHost(host);
  if (!split) return false;
  if (split->bracketed) {
    if (isIPv6(split->name)) return true;
  } else if (isIPv4(split->name) || equalFold(split->name, "localhost")) {
    return true;
  }
  const auto advertised = splitHost(advertisedHost);
  // An empty or malformed advertised host matches nothing, so an empty Host value cannot pass by
  // equalling it. Ports play no part in the comparison.
  return advertised && !advertised->name.empty() && advertised->bracketed == split->bracketed &&
         equalFold(split->name, advertised->name);
}

std::optional<std::uint64_t> softLimitToAsk(std::size_t wanted, DescriptorLimits limits) {
  wanted = std::max<std::size_t>(wanted, 1);
  if (!limits.soft) return std::nullopt;
  const auto needed = static_cast<std::uint64_t>(wanted + kDescriptorMargin);
  if (*limits.soft >= needed) return std::nullopt;
  // Wanting 1000 needs 1064. With a soft limit of 1024, a hard limit of 4096 gives 1064, while a
  // hard limit of 1024 gives 1024, which is no gain and ends in nullopt below.
  const std::uint64_t ask = limits.hard ? std::min(needed, *limits.hard) : needed;
  if (ask <= *limits.soft) return std::nullopt;
  return ask;
}

std::size_t connectionsWithin(std::size_t wanted, std::optional<std::uint64_t> softLimit) {
  wanted = std::max<std::size_t>(wanted, 1);
  if (!softLimit) return wanted;
  const auto descriptors = static_cast<std::size_t>(*softLimit);
  // A limit of 1024 leaves 960. Up to twice the margin half is used instead, so the subtraction
  // cannot wrap and the result does not jump: 129 gives 65, 128 gives 64, 100 gives 50.
  const std::size_t room =
      descriptors > 2 * kDescriptorMargin ? descriptors - kDescriptorMargin : descriptors / 2;
  // std::clamp needs its bounds in order, which the raise of wanted to at least 1 ensures.
  return std::clamp<std::size_t>(room, 1, wanted);
}

// The usual soft limit of 1024 would leave room for fewer connections than
// the default cap; where raising it is refused the lower limit stands.
std::size_t connectionCap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return connectionsWithin(wanted, std::nullopt);
  const auto ask = softLimitToAsk(wanted, {limitValue(limit.rlim_cur), limitValue(limit.rlim_max)});
  if (ask) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(*ask);
    // limit changes only when the system accepts the raise, so the count below rests on the limit
    // in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return connectionsWithin(wanted, limitValue(limit.rlim_cur));
}

std::string_view reasonPhrase(int status) {
  // lower_bound finds the first row not below status, which may be another code: 418 lands on 421,
  // hence the equality test that follows.
  const auto *found = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                       [](const Reason &r, int code) { return r.status < code; });
  if (found == std::end(kReasons) || found->status != status) return "Unknown";
  return found->phrase;
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string formatHead(int status, std::string_view contentType, const Headers &headers,
                       std::size_t bodyBytes, Framing framing) {
  const bool hasBody = statusHasBody(status);
  std::string out;
  out.reserve(160);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  std::string_view type = contentType;
  if (type.empty() && bodyBytes > 0) type = "text/plain";
  if (!type.empty()) appendField(out, "Content-Type", type);
  for (const auto &[name, value] : headers)
    appendField(out, name, value);
  // A reply without a body announces neither framing field. Otherwise it gets exactly one, since a
  // chunked body's length is not announced.
  if (hasBody && framing.chunked) {
    appendField(out, "Transfer-Encoding", "chunked");
  } else if (hasBody) {
    appendField(out, "Content-Length", std::to_string(bodyBytes));
  }
  if (framing.close) appendField(out, "Connection", "close");
  if (!framing.close && framing.keepAliveHttp10) appendField(out, "Connection", "keep-alive");
  out += "\r\n";
  return out;
}

std::string chunkOf(std::string_view piece) {
  // A size of zero ends a chunked body, so an empty piece passed midway would cut the reply short.
  if (piece.empty()) return "0\r\n\r\n";
  char size[24];
  // The size goes out in hexadecimal: 26 bytes give "1a". to_chars writes no terminator, so the
  // string is built up to end.
  const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
  std::string out(size, end);
  out += "\r\n";
  out += piece;
  out += "\r\n";
  return out;
}

} // namespace quarn::net
