/*
 * Reads the host's network interfaces with getifaddrs and folds its list, which has one entry per
 * address, into one NetInterface per name, in order of first appearance. Each record carries the
 * up and loopback flags, a MAC from the packet entry, and every IPv4 and IPv6 address with its
 * prefix length. The other functions are pure rules over those records: a name-prefix test for
 * virtual interfaces, a display type, the first usable addresses, and the active interface, which
 * is chosen using the virtual test and firstIPv4.
 */
#include "system/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

#include "base/strings.h"

namespace vorna::system {
namespace {

int prefixLength(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  int bits = 0;
  if (family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else {
    for (uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(sysError("getifaddrs"));
  std::vector<NetInterface> out;
  // Finds a record by name with a linear search. The returned reference is used only within one
  // loop pass, because a later push_back can move the vector's elements.
  auto entry = [&](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    NetInterface fresh;
    fresh.name = name;
    out.push_back(std::move(fresh));
    return out.back();
  };
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& i = entry(a->ifa_name);
    i.up = i.up || (a->ifa_flags & IFF_UP);
    i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK);
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::string mac;
      bool nonZero = false;
      // sll_addr holds at most 8 bytes, hence the bound. Each byte becomes two lower-case hex
      // digits joined by colons, e.g. bytes 02 42 give "02:42".
      for (int k = 0; k < ll->sll_halen && k < 8; k++) {
        static const char hex[] = "0123456789abcdef";
        if (k) mac.push_back(':');
        mac.push_back(hex[ll->sll_addr[k] >> 4]);
        mac.push_back(hex[ll->sll_addr[k] & 15]);
        nonZero = nonZero || ll->sll_addr[k];
      }
      // An all-zero hardware address leaves mac empty, and a later nonzero packet entry for the
      // same name can still set it.
      if (nonZero) i.mac = mac;
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    InterfaceAddress addr;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      addr.ipv4 = true;
    } else {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
      // A mapped address is marked IPv4 so that firstIPv4 can return it with its "::ffff:"
      // removed.
      addr.ipv4 = IN6_IS_ADDR_V4MAPPED(&v6);
      addr.linkLocal = IN6_IS_ADDR_LINKLOCAL(&v6);
    }
    addr.address = buf;
    addr.prefix = prefixLength(a->ifa_netmask, family);
    i.addresses.push_back(std::move(addr));
  }
  ::freeifaddrs(head);
  return out;
}

bool networkInterfaceVirtual(std::string_view name) {
  std::string n = toLower(trimSpace(name));
  for (std::string_view p : {"docker", "br-", "veth", "virbr", "vmnet", "vbox", "tailscale", "tun", "tap", "wg", "zt",
                             "bond", "bridge"})
    if (hasPrefix(n, p)) return true;
  return false;
}

std::string networkInterfaceType(const NetInterface& i) {
  if (i.loopback) return "回环";
  if (networkInterfaceVirtual(i.name)) return "虚拟 / 桥接";
  std::string n = toLower(i.name);
  if (hasPrefix(n, "wl")) return "无线";
  if (hasPrefix(n, "eth") || hasPrefix(n, "en")) return "以太网";
  return "网络接口";
}

std::string firstIPv4(const NetInterface& i) {
  for (const auto& a : i.addresses)
    if (a.ipv4) return hasPrefix(a.address, "::ffff:") ? a.address.substr(7) : a.address;
  return "";
}

std::string firstIPv6(const NetInterface& i) {
  for (const auto& a : i.addresses)
    if (!a.ipv4 && !a.linkLocal) return a.address;
  return "";
}

std::string activeNetworkInterface(const std::vector<NetInterface>& list) {
  for (const auto& i : list)
    if (i.up && !i.loopback && !firstIPv4(i).empty() && !networkInterfaceVirtual(i.name)) return i.name;
  for (const auto& i : list)
    if (i.up && !i.loopback) return i.name;
  return "";
}

}  // namespace vorna::system
