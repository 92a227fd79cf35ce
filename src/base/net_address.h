// Network addresses as text: host and port splitting with the rules of Go's
// net package, and IP addresses with the classes that network guards check
// (loopback, private, link-local, public). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written (may be empty: "host:")
};

// "host:port", "[v6]:port" or ":port" with Go's net.SplitHostPort rules: a
// missing port, extra colons or unbalanced brackets fail with Go's messages
// ("address x: missing port in address", "too many colons in address" …).
Result<HostPort> splitHostPort(std::string_view hostport);
// "host:port", with brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, int port);

// A URL authority's host and optional port: "host", "host:port", "[v6]",
// "[v6]:port", or a bare IPv6 literal (several colons, no brackets). A port
// other than digits, or text after "]" other than ":port", fails.
struct Authority {
  std::string host;  // without brackets
  std::string port;  // digits, or empty
  bool hasPort = false;
};
Result<Authority> splitAuthority(std::string_view authority);

// The host part of a socket address text ("1.2.3.4:5", "[::1]:5"); the text
// itself when it has no port.
std::string addressHost(std::string_view address);

// "[h]" → "h"; anything else unchanged.
std::string stripBrackets(std::string_view host);

// One IP address. IPv4 and IPv4-mapped IPv6 are both held as IPv4 (bytes
// 0..3), so every class test sees the address a socket would reach.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // Only the standard literal forms (dotted quad, RFC 4291 text), no zone,
  // no brackets: "0", "2852039166" or "0x7f.1" are not addresses.
  static std::optional<IPAddress> parse(std::string_view text);
  // Also every numeric IPv4 form a name resolver turns into an address
  // without asking DNS: one to four parts, each decimal, octal ("0177") or
  // hexadecimal ("0x7f"), the last filling the remaining bytes ("0" is
  // 0.0.0.0, "2852039166" is 169.254.169.254, "127.1" is 127.0.0.1). Guards
  // that check a host before handing it to a resolver use this one.
  static std::optional<IPAddress> parseResolverForm(std::string_view text);
  // From 4 or 16 raw bytes (as sockets and getifaddrs give them).
  static std::optional<IPAddress> fromBytes(std::string_view raw);
  std::string toString() const;
  bool operator==(const IPAddress&) const = default;

  bool isLoopback() const;     // 127.0.0.0/8, ::1
  bool isPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocal() const;    // 169.254/16, fe80::/10
  bool isUnspecified() const;  // 0.0.0.0, ::
  bool isMulticast() const;    // 224/4, ff00::/8
  bool isBroadcast() const;    // 255.255.255.255
  // Loopback, private or link-local: the addresses of this host and its network.
  bool isLocal() const;
  // Reachable on the public internet: not local and in none of the special
  // ranges (this network, shared, documentation, benchmarking, reserved,
  // multicast, and the IPv6 prefixes that can carry an IPv4 address).
  bool isPublic() const;
};

// True for an IP address literal (no zone, no brackets).
bool isIPLiteral(std::string_view s);

}  // namespace vorna
