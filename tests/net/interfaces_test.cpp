/*
 * Checks how one IPv4 address is chosen from a machine's network interfaces, and that the system's
 * own list can be read. The choice is tested on hand-built lists, so its results do not depend on
 * the machine. The last test asks the real system and therefore looks only for the loopback
 * address.
 */
#include "net/interfaces.hpp"

#include <gtest/gtest.h>

namespace quarn::net {
namespace {

// Four bytes for IPv4 and sixteen for IPv6: the length tells the families apart.
IpBytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
// The IPv4-mapped form: ten zero bytes, two of 0xff, then the IPv4 address.
IpBytes mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Sets just the outer bytes, so v6(0, 1) is the loopback address ::1.
IpBytes v6(std::uint8_t first, std::uint8_t last) {
  IpBytes ip(16, 0);
  ip[0] = first;
  ip[15] = last;
  return ip;
}
NetworkInterface iface(std::string name, bool up, bool loopback, std::vector<IpBytes> addrs) {
  return NetworkInterface{std::move(name), up, loopback, std::move(addrs)};
}

// Interfaces are tried in list order, then their addresses in order, with no preference among
// kinds of network: tun0 beats eth0 by coming first. The loopback flag rules out the whole
// interface, even when it holds 10.0.0.1.
TEST(LanIP, PicksTheFirstUsableAddressInSystemOrder) {
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    const char* want; // nullptr: the "no address" error
  };
  const IpBytes loop6 = v6(0, 1);
  const std::vector<Case> cases = {
      {"first of two up interfaces wins",
       {iface("lo", true, true, {v4(127, 0, 0, 1)}), iface("tun0", true, false, {v4(10, 8, 0, 2)}),
        iface("eth0", true, false, {v4(192, 168, 1, 20)})},
       "10.8.0.2"},
      {"down and loopback interfaces are passed over",
       {iface("eth0", false, false, {v4(192, 168, 1, 20)}), iface("lo", true, true, {v4(10, 0, 0, 1)}),
        iface("wlan0", true, false, {v4(172, 16, 0, 9)})},
       "172.16.0.9"},
      {"IPv6 and loopback addresses are skipped within an interface",
       {iface("eth0", true, false, {v6(0xfe, 5), loop6, v4(127, 0, 0, 2), v4(192, 0, 2, 10)})},
       "192.0.2.10"},
      {"an IPv4-mapped address counts as IPv4",
       {iface("eth0", true, false, {mapped(192, 168, 7, 1)})},
       "192.168.7.1"},
      {"a mapped loopback address is loopback", {iface("eth0", true, false, {mapped(127, 0, 0, 1)})}, nullptr},
      {"link-local IPv4 is allowed", {iface("eth0", true, false, {v4(169, 254, 3, 4)})}, "169.254.3.4"},
      {"empty entries are skipped", {iface("eth0", true, false, {IpBytes{}, v4(10, 1, 2, 3)})}, "10.1.2.3"},
      {"only loopback IPv4", {iface("lo", true, true, {v4(127, 0, 0, 1)})}, nullptr},
      {"only IPv6", {iface("eth0", true, false, {v6(0x20, 1), v6(0xfe, 2)})}, nullptr},
      {"no interfaces", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = lanIP(c.interfaces);
    // The error text is compared word for word, so rewording it means changing this line too.
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "no non-loopback IPv4 address found") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Needs a machine whose loopback interface carries 127.0.0.1.
TEST(ListInterfaces, ReportsTheLoopbackInterface) {
  auto interfaces = listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().message();
  bool sawLoopback = false;
  for (const auto& i : *interfaces) {
    if (i.loopback) {
      // Compared with the four-byte form, so an address reported in mapped form would not count.
      for (const auto& ip : i.addresses) sawLoopback |= ip == v4(127, 0, 0, 1);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

} // namespace
} // namespace quarn::net
