/*
 * Checks the name rules and the active-interface choice on hand-built records. It then lists the
 * real host's interfaces, which needs a host whose loopback is named lo.
 */
#include "system/interfaces.h"

#include <gtest/gtest.h>

namespace vorna::system {
namespace {

TEST(Interfaces, NamesAndTypes) {
  struct Case {
    const char* name;
    bool virt;
    const char* type;
  };
  // Prefix matching ignores case and tests only the start of the name, so "Docker0" and "tunnel0"
  // count as virtual. "ppp0" matches no rule and gets the generic type.
  const Case cases[] = {
      {"docker0", true, "虚拟 / 桥接"}, {"Docker0", true, "虚拟 / 桥接"}, {"veth12ab", true, "虚拟 / 桥接"},
      {"wg0", true, "虚拟 / 桥接"},     {"tun0", true, "虚拟 / 桥接"},    {"tunnel0", true, "虚拟 / 桥接"},
      {"bridge0", true, "虚拟 / 桥接"}, {"br-1a2b", true, "虚拟 / 桥接"}, {"tailscale0", true, "虚拟 / 桥接"},
      {"wlan0", false, "无线"},          {"wlp3s0", false, "无线"},         {"eth0", false, "以太网"},
      {"ens3", false, "以太网"},         {"enp0s31f6", false, "以太网"},    {"ppp0", false, "网络接口"},
  };
  for (const auto& c : cases) {
    NetInterface i;
    i.name = c.name;
    EXPECT_EQ(networkInterfaceVirtual(c.name), c.virt) << c.name;
    EXPECT_EQ(networkInterfaceType(i), c.type) << c.name;
  }
  NetInterface lo;
  lo.name = "lo";
  lo.loopback = true;
  EXPECT_EQ(networkInterfaceType(lo), "回环");
}

TEST(Interfaces, ActiveInterface) {
  auto make = [](const char* name, const char* v4, bool up = true, bool loopback = false) {
    NetInterface i;
    i.name = name;
    i.up = up;
    i.loopback = loopback;
    // An empty v4 string adds no address, so the interface cannot pass the first, IPv4-requiring
    // pass of activeNetworkInterface.
    if (*v4) i.addresses.push_back(InterfaceAddress{v4, 24, true, false});
    return i;
  };
  // Interface records only: the choice reads their addresses, nothing is dialled.
  EXPECT_EQ(activeNetworkInterface({make("lo", "127.0.0.1", true, true), make("docker0", "172.17.0.1"),
                                    make("eth0", "192.0.2.1")}),
            "eth0");
  // The first pass skips docker0 because it is virtual. The fallback pass takes it because it is
  // the only interface that is up and not loopback.
  EXPECT_EQ(activeNetworkInterface({make("lo", "127.0.0.1", true, true), make("docker0", "172.17.0.1")}), "docker0");
  // eth0 is down and wg0 has no IPv4, so the first pass finds nothing and the fallback returns
  // wg0.
  EXPECT_EQ(activeNetworkInterface({make("lo", "127.0.0.1", true, true), make("eth0", "", false), make("wg0", "")}),
            "wg0");
  EXPECT_EQ(activeNetworkInterface({make("lo", "127.0.0.1", true, true)}), "");
  NetInterface mapped = make("eth1", "");
  mapped.addresses.push_back(InterfaceAddress{"::ffff:192.0.2.9", 120, true, false});
  EXPECT_EQ(firstIPv4(mapped), "192.0.2.9");
}

TEST(Interfaces, ThisHostHasLoopback) {
  auto list = listInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  bool found = false;
  for (const auto& i : *list)
    if (i.name == "lo") {
      found = true;
      EXPECT_TRUE(i.loopback);
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorna::system
