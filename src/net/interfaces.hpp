// The machine's network interfaces, and the address under which a peer on
// the LAN can reach a listener here (`lanIP`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quarn::net {

using IpBytes = std::vector<std::uint8_t>; // 4 (IPv4) or 16 (IPv6) bytes; empty: none

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<IpBytes> addresses; // in the system's order
};

// The interfaces in the order the system reports them.
[[nodiscard]] Result<std::vector<NetworkInterface>> listInterfaces();

// The first IPv4 address (or IPv4-mapped IPv6 address) that is not a
// loopback address, of the first up, non-loopback interface that has one,
// as dotted decimal. Fails with "no non-loopback IPv4 address found".
[[nodiscard]] Result<std::string> lanIP(const std::vector<NetworkInterface>& interfaces);
// The same over listInterfaces().
[[nodiscard]] Result<std::string> lanIP();

} // namespace quarn::net
