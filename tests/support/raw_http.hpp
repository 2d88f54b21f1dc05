// Talking HTTP by hand over a loopback socket, for requests that ordinary
// clients will not send (no Content-Length, odd methods, idle connections).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace quarn::testing {

struct RawReply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
};

// A blocking TCP socket connected to 127.0.0.1:port, from the source
// address given (another loopback address such as 127.0.0.2) or any; not
// valid when the connection failed.
[[nodiscard]] UniqueFd connectLoopback(int port, const char *from = nullptr);
// Whether a socket can be bound to this loopback address (Linux routes all
// of 127.0.0.0/8 to the loopback interface; macOS only 127.0.0.1).
[[nodiscard]] bool canBindLoopback(const char *address);

// Sends the bytes to 127.0.0.1:port and reads one reply (by Content-Length,
// else until the server closes). nullopt when no whole reply came in time.
std::optional<RawReply> rawExchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout);

// An open TCP connection to 127.0.0.1:port that sends nothing; closed on
// destruction.
class IdleConnection {
public:
  explicit IdleConnection(int port);
  [[nodiscard]] bool connected() const { return fd_.valid(); }

private:
  UniqueFd fd_;
};

// A TCP connection to 127.0.0.1:port that sends what it is given, a piece at
// a time, and reads what comes back until the server closes.
class RawConnection {
public:
  explicit RawConnection(int port, const char *from = nullptr);
  [[nodiscard]] bool connected() const { return fd_.valid(); }

  // False when the server no longer takes bytes (it closed).
  bool send(std::string_view bytes);
  // Sends a request and reads its reply (as rawExchange does), leaving the
  // connection open when the server keeps it.
  std::optional<RawReply> exchange(std::string_view request, std::chrono::milliseconds timeout);
  // All bytes received until the server closed (EOF or reset); nullopt when
  // it was still open at the time-out.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout);

private:
  UniqueFd fd_;
};

} // namespace quarn::testing
