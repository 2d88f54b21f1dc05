// Pieces for the tests' loopback fakes that drive cpp-httplib directly.
// Include only where <httplib.h> belongs (tests and devstack, never src/).
#pragma once

#include <sys/socket.h>

#include <httplib.h>

#include "net/http_server.hpp"

namespace quarn::testing {

// The library listens with a backlog of 5: a burst of connections then waits
// for SYN retransmissions (a second each). deepenBacklog() after binding.
template <typename Base> class DeepBacklog final : public Base {
public:
  using Base::Base;
  void deepenBacklog() {
    const auto sock = this->svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};

// Writes a reply into the library's response.
inline void applyReply(const net::ServerReply &reply, httplib::Response &res) {
  res.status = reply.status;
  for (const auto &[name, value] : reply.headers)
    res.set_header(name, value);
  if (!reply.contentType.empty()) {
    res.set_content(reply.body, reply.contentType.c_str());
  } else {
    res.body = reply.body;
  }
}

} // namespace quarn::testing
