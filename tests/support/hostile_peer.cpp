/*
 * Runs a small socket server whose acceptor thread starts one more thread for each connection;
 * that thread reads a whole request, then echoes it or streams blanks without end. The threads and
 * the HostilePeer share one State, which holds the listener, the stop flag, the byte count and the
 * list of connection threads. Waits are short polls, so each loop gets back to the stop flag soon.
 * The destructor sets that flag and joins the acceptor before the connections.
 */
#include "support/hostile_peer.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quarn::testing {

struct HostilePeer::State {
  Mode mode;
  int status;
  UniqueFd listener;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> endlessBytes{0};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> connections;
};

namespace {

// Also about the longest that an idle thread takes to notice stopping, since the loops test the
// flag between polls.
constexpr int kPollMs = 50;

// Waits for fd to be readable (or writable) a poll's time; false on time-out.
bool ready(int fd, short events) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  return ::poll(&p, 1, kPollMs) > 0;
}

// Sends everything or returns false, on a stop as well as on a socket error. A client that stops
// reading only makes the polls time out, so the loop goes on until the client leaves or the peer
// stops.
bool sendAll(int fd, std::string_view bytes, const std::atomic<bool> &stopping) {
  while (!bytes.empty()) {
    if (stopping) return false;
    if (!ready(fd, POLLOUT)) continue;
#ifdef MSG_NOSIGNAL
    // Without this flag, writing to a connection the client has closed would raise SIGPIPE and
    // could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head and as much body as its Content-Length names; empty when
// the client went away first.
std::string readRequest(int fd, const std::atomic<bool> &stopping) {
  std::string request;
  // npos means that the head is not complete yet; after that, wanted is the size of head and body
  // together.
  std::size_t wanted = std::string::npos;
  char buf[16 * 1024];
  while (!stopping) {
    if (wanted == std::string::npos) {
      const auto end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string lower = lowerAscii(request.substr(0, end));
        const auto at = lower.find("\r\ncontent-length:");
        // The offset is found in the lowered copy but used in request, so lowering must not change
        // lengths. 17 is the length of CR, LF and "content-length:"; strtol skips the blank after
        // it.
        const long length =
            at == std::string::npos ? 0 : std::strtol(request.c_str() + at + 17, nullptr, 10);
        // With the blank line at offset 40 and Content-Length 5, wanted is 40 + 4 + 5 = 49. A
        // missing or negative length counts as no body.
        wanted = end + 4 + static_cast<std::size_t>(length < 0 ? 0 : length);
      }
    }
    if (wanted != std::string::npos && request.size() >= wanted) return request;
    if (!ready(fd, POLLIN)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    request.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

void serve(HostilePeer::State &state, UniqueFd fd) {
  const std::string request = readRequest(fd.get(), state.stopping);
  if (request.empty()) return;
  if (state.mode == HostilePeer::Mode::echo) {
    const std::string body = kHostileEscapes + request;
    sendAll(fd.get(),
            fmt::format("HTTP/1.1 {} Hostile\r\nContent-Type: text/plain\r\nContent-Length: "
                        "{}\r\nConnection: close\r\n\r\n{}",
                        state.status, body.size(), body),
            state.stopping);
    return;
  }
  // Without a Content-Length the body lasts until the connection closes, so the client cannot tell
  // that it will not end. The opening bracket starts a JSON array that is never closed, and blanks
  // are legal inside it.
  if (!sendAll(fd.get(),
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
               "Connection: close\r\n\r\n[",
               state.stopping)) {
    return;
  }
  const std::string chunk(64 * 1024, ' ');
  // Only chunks sent in full are counted, so endlessBytes grows in steps of 65536 and leaves out
  // the bracket.
  while (sendAll(fd.get(), chunk, state.stopping))
    state.endlessBytes += chunk.size();
}

void acceptLoop(const std::shared_ptr<HostilePeer::State> &state) {
  while (!state->stopping) {
    if (!ready(state->listener.get(), POLLIN)) continue;
    UniqueFd fd(::accept(state->listener.get(), nullptr, nullptr));
    if (!fd.valid()) continue;
    // The destructor takes this list under the same lock. Finished threads stay in it until then,
    // as nothing else joins them.
    const std::lock_guard lock(state->mu);
    state->connections.emplace_back(
        [state, conn = std::make_shared<UniqueFd>(std::move(fd))]() mutable {
          serve(*state, std::move(*conn));
        });
  }
}

} // namespace

HostilePeer::HostilePeer(Mode mode, int status) : state_(std::make_shared<State>()) {
  state_->mode = mode;
  state_->status = status;
  // When any step of the setup fails, the listener is left invalid and no acceptor starts;
  // listening() then reports false.
  state_->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!state_->listener.valid()) return;
  const int on = 1;
  ::setsockopt(state_->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname() reads back below.
  addr.sin_port = 0;
  socklen_t size = sizeof addr;
  if (::bind(state_->listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listener.get(), 64) != 0 ||
      ::getsockname(state_->listener.get(), reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
    state_->listener = UniqueFd();
    return;
  }
  state_->port = ntohs(addr.sin_port);
  state_->acceptor = std::thread([state = state_] { acceptLoop(state); });
}

// The acceptor must end first: once it is joined, no connection can be added to the list that is
// joined next.
HostilePeer::~HostilePeer() {
  state_->stopping = true;
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> connections;
  {
    const std::lock_guard lock(state_->mu);
    connections.swap(state_->connections);
  }
  for (auto &t : connections)
    t.join();
}

bool HostilePeer::listening() const { return state_->listener.valid(); }
int HostilePeer::port() const { return state_->port; }
std::string HostilePeer::url() const { return fmt::format("http://127.0.0.1:{}", state_->port); }
std::size_t HostilePeer::endlessBytesSent() const { return state_->endlessBytes; }

} // namespace quarn::testing
