/*
 * Keeps a fixed set of slow connections going from one thread. Each round of run() opens a socket
 * for every client without one, polls them all, drops those the server closed, and sends the head
 * or the next byte. Only the stop flag and the connection counter are shared with other threads,
 * and both are atomic; the client list belongs to the thread.
 */
#include "support/slow_bodies.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::testing {

using namespace std::chrono_literals;

SlowBodies::SlowBodies(int port, int clients, std::string head)
    : port_(port), head_(std::move(head)), clients_(static_cast<std::size_t>(clients)) {
  thread_ = std::thread([this] { run(); });
}

SlowBodies::~SlowBodies() {
  // The poll in run() waits at most 20 ms, so the thread sees the flag soon and the join is short.
  stop_ = true;
  thread_.join();
}

void SlowBodies::open(Client &client) {
  // Also clears headSent, so a new connection starts with the head again.
  client = {};
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // A non-blocking connect usually reports EINPROGRESS; POLLOUT tells later when the socket can be
  // written.
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS)
    return;
  client.fd = std::move(fd);
  ++connects_;
}

void SlowBodies::run() {
  auto nextByte = std::chrono::steady_clock::now();
  while (!stop_) {
    std::vector<pollfd> polled;
    for (Client &client : clients_) {
      if (!client.fd.valid()) open(client);
      short events = POLLIN;
      if (!client.headSent) events |= POLLOUT;
      // poll skips a negative descriptor, so a client that failed to open still takes a slot and
      // polled[i] stays matched to clients_[i].
      polled.push_back({client.fd.valid() ? client.fd.get() : -1, events, 0});
    }
    ::poll(polled.data(), polled.size(), 20);
    const bool trickle = std::chrono::steady_clock::now() >= nextByte;
    // Steps from the planned time, not from now: a byte due at 100 ms but sent at 115 ms leaves
    // the next due at 200 ms.
    if (trickle) nextByte += 100ms;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      Client &client = clients_[i];
      if (!client.fd.valid()) continue;
      const short got = polled[i].revents;
      if ((got & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[4096];
        const ssize_t n = ::recv(client.fd.get(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          client.fd = {}; // closed on us: again at the next round
          continue;
        }
      }
      if (!client.headSent && (got & POLLOUT) != 0) {
        client.headSent = ::send(client.fd.get(), head_.data(), head_.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(head_.size());
      } else if (client.headSent && trickle) {
        (void)::send(client.fd.get(), "a", 1, MSG_NOSIGNAL);
      }
    }
  }
}

} // namespace quarn::testing
