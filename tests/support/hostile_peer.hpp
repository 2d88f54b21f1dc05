// A loopback HTTP peer that misbehaves, for the clients' error paths: it
// answers every request with a status of its choice and a body that echoes
// the whole request (target, headers, body) after terminal escapes, or with
// a 200 whose body never ends. Binds 127.0.0.1 on a free port; each
// connection is served on a thread of its own and closed after one reply.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace quarn::testing {

// What every echoing reply starts with: a window title (OSC), a carriage
// return and hidden text (ESC[8m), then an ESC[0m.
inline constexpr const char kHostileEscapes[] = "\x1b]0;owned\x07\r\x1b[8mhidden\x1b[0m ";

class HostilePeer {
public:
  enum class Mode {
    echo,    // <status>, kHostileEscapes and the request as it came
    endless, // 200 without a length, then bytes until the client goes
  };

  explicit HostilePeer(Mode mode, int status = 500);
  ~HostilePeer(); // stops and joins every connection's thread
  HostilePeer(const HostilePeer &) = delete;
  HostilePeer &operator=(const HostilePeer &) = delete;

  [[nodiscard]] bool listening() const;
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  // Body bytes sent in endless replies so far, all connections together.
  [[nodiscard]] std::size_t endlessBytesSent() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace quarn::testing
