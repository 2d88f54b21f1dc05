/*
 * Reads the system's address list into one record per interface and picks from those records an
 * IPv4 address for peers on the LAN. listInterfaces turns each socket address into raw bytes with
 * ipOf; lanIP then walks the records and uses ipv4Form and isLoopbackIp to pass over unsuitable
 * addresses. The choice works on plain data, so it can be run on a hand-made list, while the
 * overload without arguments feeds it the live one.
 */
#include "net/interfaces.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace quarn::net {
namespace {

// The IPv4 form of an address: itself, or the last four bytes of an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d); empty for other IPv6.
IpBytes ipv4Form(const IpBytes &ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return {};
  const bool mapped =
      std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      ip[10] == 0xff && ip[11] == 0xff;
  if (!mapped) return {};
  return IpBytes(ip.begin() + 12, ip.end());
}

bool isLoopbackIp(const IpBytes &ip) {
  const IpBytes v4 = ipv4Form(ip);
  // The whole 127 block counts as loopback, mapped forms included. ::1 is not a mapped address, so
  // it gets past this line to the test below.
  if (!v4.empty()) return v4[0] == 127;
  if (ip.size() != 16) return false;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

IpBytes ipOf(const sockaddr *addr) {
  // getifaddrs may leave an entry's address null. That case and other address families yield empty
  // bytes, which listInterfaces does not store.
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    // The address is held in network byte order, so its bytes are already in the order they are
    // written.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&in->sin_addr);
    return IpBytes(bytes, bytes + 4);
  }
  if (addr->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&in6->sin6_addr);
    return IpBytes(bytes, bytes + 16);
  }
  return {};
}

} // namespace

Result<std::vector<NetworkInterface>> listInterfaces() {
  ifaddrs *raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return fail("listing network interfaces: {}", std::strerror(errno));
  }
  // Owns the list from here on, so every return frees it.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  // getifaddrs gives one entry per interface and address; group them by
  // interface in the order each first appears.
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs *entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const std::string name = entry->ifa_name ? entry->ifa_name : "";
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const NetworkInterface &i) { return i.name == name; });
    if (it == interfaces.end()) {
      NetworkInterface added;
      added.name = name;
      added.up = (entry->ifa_flags & IFF_UP) != 0;
      added.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      interfaces.push_back(std::move(added));
      // push_back may move the elements, so the iterator is taken anew.
      it = interfaces.end() - 1;
    }
    // An interface without an IP address is still listed, with no addresses.
    IpBytes ip = ipOf(entry->ifa_addr);
    if (!ip.empty()) it->addresses.push_back(std::move(ip));
  }
  return interfaces;
}

Result<std::string> lanIP(const std::vector<NetworkInterface> &interfaces) {
  for (const auto &interface : interfaces) {
    if (!interface.up || interface.loopback) continue;
    for (const auto &ip : interface.addresses) {
      if (ip.empty() || isLoopbackIp(ip)) continue;
      const IpBytes v4 = ipv4Form(ip);
      // Plain IPv6 has no IPv4 form; the search goes on with the interface's next address, then
      // with later interfaces.
      if (v4.empty()) continue;
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  QUARN_TRY(interfaces, listInterfaces());
  return lanIP(interfaces);
}

} // namespace quarn::net
