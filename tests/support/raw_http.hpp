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

} // namespace quarn::testing
