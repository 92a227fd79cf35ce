// The host's network interfaces (getifaddrs, in the kernel's order) and the
// rules the views apply to them: which names are virtual, what a row is
// called, which interface carries the host's traffic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "system/records.h"

namespace vorna::system {

Result<std::vector<NetInterface>> listInterfaces();

// The name, trimmed and lower-cased, begins with a prefix of bridges,
// containers, tunnels, VPNs or bonds (a plain prefix test: tunnel0 counts).
bool networkInterfaceVirtual(std::string_view name);
// "回环", "虚拟 / 桥接", "无线", "以太网" or "网络接口".
std::string networkInterfaceType(const NetInterface& i);
// The interface whose rate the metrics report: the first one up, not
// loopback, with IPv4 and not virtual; else the first one up and not
// loopback; else "".
std::string activeNetworkInterface(const std::vector<NetInterface>& list);

// The first IPv4 address (an IPv4-mapped IPv6 address counts) and the first
// IPv6 address that is not link-local; "" when none.
std::string firstIPv4(const NetInterface& i);
std::string firstIPv6(const NetInterface& i);

}  // namespace vorna::system
