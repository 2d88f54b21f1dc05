/*
 * Speaks HTTP/1 over plain blocking sockets: connectLoopback() opens the connection, sendAll()
 * writes the caller's bytes unchanged and readReply() collects one reply. rawExchange() uses a new
 * connection for each call, while RawConnection keeps one, so that a request can be sent in pieces
 * or followed by another. Reads poll against a deadline fixed at the start, so a server that
 * trickles bytes cannot stretch the time-out.
 */
#include "support/raw_http.hpp"

#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text.hpp"

namespace quarn::testing {

namespace {

// The port stays 0, so the system picks the source port. Text that is not a dotted IPv4 address
// gives false.
bool bindTo(int fd, const char *address) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &source.sin_addr) != 1) return false;
  return ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0;
}

} // namespace

bool canBindLoopback(const char *address) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return fd.valid() && bindTo(fd.get(), address);
}

UniqueFd connectLoopback(int port, const char *from) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  // The source address has to be bound before connect(), which would otherwise choose one itself.
  // On failure the socket is closed as fd goes out of scope.
  if (from != nullptr && !bindTo(fd.get(), from)) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return {};
  return fd;
}

namespace {

// Content-Length of a reply head, or -1.
long contentLength(const std::string &head) {
  const std::string lower = lowerAscii(head);
  const auto at = lower.find("\r\ncontent-length:");
  // -1 keeps a missing length apart from a length of 0, which is a complete reply with an empty
  // body.
  if (at == std::string::npos) return -1;
  return std::strtol(head.c_str() + at + 17, nullptr, 10);
}

// One send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// closed connection into a false result instead of a SIGPIPE.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply from the socket (by Content-Length, else until the server
// closes); nullopt when no whole reply came in time.
std::optional<RawReply> readReply(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  std::optional<RawReply> result;
  for (;;) {
    const auto headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::string head = data.substr(0, headEnd);
      const long length = contentLength(head);
      // With the blank line at offset 40 and a length of 5, the reply is whole at 49 bytes.
      // Without a length this never holds, and the loop reads on until the server closes.
      if (length >= 0 && data.size() >= headEnd + 4 + static_cast<size_t>(length)) {
        // The status starts after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found"
        // gives 404. Bytes beyond the stated length are dropped.
        result = RawReply{std::atoi(head.c_str() + 9), head,
                          data.substr(headEnd + 4, static_cast<size_t>(length))};
        break;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew on each round, so interrupted polls and small reads use up
    // the same allowance.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { // closed: a reply without a length ends here
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        result = RawReply{std::atoi(data.c_str() + 9), data.substr(0, end), data.substr(end + 4)};
      }
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return result;
}

} // namespace

std::optional<RawReply> rawExchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  const UniqueFd fd = connectLoopback(port);
  if (!fd.valid()) return std::nullopt;
  // The result is not checked, so a reply sent before the server took the whole request is still
  // read. RawConnection::exchange() gives up in that case.
  sendAll(fd.get(), request);
  return readReply(fd.get(), timeout);
}

IdleConnection::IdleConnection(int port) : fd_(connectLoopback(port)) {}

RawConnection::RawConnection(int port, const char *from) : fd_(connectLoopback(port, from)) {}

bool RawConnection::send(std::string_view bytes) { return sendAll(fd_.get(), bytes); }

// Anything received beyond this reply is not kept for the next call, so send one request at a time
// and wait for its reply.
std::optional<RawReply> RawConnection::exchange(std::string_view request,
                                                std::chrono::milliseconds timeout) {
  if (!send(request)) return std::nullopt;
  return readReply(fd_.get(), timeout);
}

std::optional<std::string> RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a reset both end up here, and the result may be an empty string when the
    // server closed without a word.
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

} // namespace quarn::testing
