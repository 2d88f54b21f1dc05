// Talking HTTP by hand over a loopback socket, for requests that ordinary
// clients will not send (no Content-Length, odd methods, idle connections).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testing {

struct RawReply {
  int status = 0;
  std::string head; // status line and headers
  std::string body;
};

// A blocking TCP socket connected to 127.0.0.1:port, or -1.
[[nodiscard]] int connectLoopback(int port);

// Sends the bytes to 127.0.0.1:port and reads one reply (by Content-Length,
// else until the server closes). nullopt when no whole reply came in time.
std::optional<RawReply> rawExchange(int port, std::string_view request,
                                    std::chrono::milliseconds timeout);

// An open TCP connection to 127.0.0.1:port that sends nothing; closed on
// destruction.
class IdleConnection {
public:
  explicit IdleConnection(int port);
  ~IdleConnection();
  IdleConnection(const IdleConnection &) = delete;
  IdleConnection &operator=(const IdleConnection &) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port that sends what it is given, a piece at
// a time, and reads what comes back until the server closes.
class RawConnection {
public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }

  // False when the server no longer takes bytes (it closed).
  bool send(std::string_view bytes);
  // All bytes received until the server closed (EOF or reset); nullopt when
  // it was still open at the time-out.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout);

private:
  int fd_ = -1;
};

} // namespace quarn::testing
