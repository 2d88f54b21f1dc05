// Clients that each open a connection to 127.0.0.1:port, send a head
// announcing a long body and then a byte every 100 ms, and connect again as
// soon as the server closes on them; until the object goes. All on one
// thread of their own, over non-blocking sockets.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"

namespace quarn::testing {

class SlowBodies {
public:
  SlowBodies(int port, int clients, std::string head);
  ~SlowBodies();
  SlowBodies(const SlowBodies &) = delete;
  SlowBodies &operator=(const SlowBodies &) = delete;
  // Connections opened so far, the reconnections included.
  int connects() const { return connects_; }

private:
  struct Client {
    UniqueFd fd;
    bool headSent = false;
  };
  void open(Client &client);
  void run();

  int port_;
  std::string head_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

} // namespace quarn::testing
