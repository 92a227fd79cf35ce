/*
 * Splits host and port text, and parses and classifies IP addresses. Each Range holds a prefix and
 * a bit count, and the ranges live in function-local static lists built on first use. inRange
 * compares whole bytes, then the masked leftover bits. IPv4 and IPv4-mapped IPv6 both end up with
 * v4 set and the address in bytes 0..3. The IPv4 ranges therefore catch either form, and no IPv6
 * range matches them.
 */
#include "base/net_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vorna {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Range {
  std::array<uint8_t, 16> prefix{};
  // Prefix length in bits. Only the first bits/8 whole bytes and the masked partial byte are
  // compared.
  int bits = 0;
  bool v4 = false;
};

Range v4Range(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  Range r;
  r.prefix = {a, b, c, d};
  r.bits = bits;
  r.v4 = true;
  return r;
}

// v4 keeps its default of false, so a v6 range never matches an address held as IPv4.
Range v6Range(const char* text, int bits) {
  Range r;
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  std::memcpy(r.prefix.data(), a.s6_addr, 16);
  r.bits = bits;
  return r;
}

bool inRange(const IPAddress& ip, const Range& r) {
  if (ip.v4 != r.v4) return false;
  int full = r.bits / 8, rest = r.bits % 8;
  for (int i = 0; i < full; i++)
    if (ip.bytes[i] != r.prefix[i]) return false;
  if (rest) {
    uint8_t mask = uint8_t(0xFF << (8 - rest));
    if ((ip.bytes[full] & mask) != (r.prefix[full] & mask)) return false;
  }
  return true;
}

bool inAny(const IPAddress& ip, const std::vector<Range>& ranges) {
  for (const auto& r : ranges)
    if (inRange(ip, r)) return true;
  return false;
}

const std::vector<Range>& loopbackRanges() {
  static const std::vector<Range> r = {v4Range(127, 0, 0, 0, 8), v6Range("::1", 128)};
  return r;
}
const std::vector<Range>& privateRanges() {
  static const std::vector<Range> r = {v4Range(10, 0, 0, 0, 8), v4Range(172, 16, 0, 0, 12),
                                       v4Range(192, 168, 0, 0, 16), v6Range("fc00::", 7)};
  return r;
}
const std::vector<Range>& linkLocalRanges() {
  static const std::vector<Range> r = {v4Range(169, 254, 0, 0, 16), v6Range("fe80::", 10)};
  return r;
}
const std::vector<Range>& multicastRanges() {
  static const std::vector<Range> r = {v4Range(224, 0, 0, 0, 4), v6Range("ff00::", 8)};
  return r;
}
// Everything that is not public beyond loopback, private and link-local.
const std::vector<Range>& otherNonPublicRanges() {
  // Only isPublic checks this list, and only after isLocal has excluded loopback, private and
  // link-local.
  static const std::vector<Range> r = {
      v4Range(0, 0, 0, 0, 8),        // "this network", 0.0.0.0 included
      v6Range("::", 128),            // unspecified
      v4Range(224, 0, 0, 0, 4),      // multicast
      v6Range("ff00::", 8),          // multicast
      v4Range(100, 64, 0, 0, 10),    // shared address space
      v4Range(192, 0, 0, 0, 24),     // protocol assignments
      v4Range(192, 0, 2, 0, 24),     // documentation
      v4Range(198, 51, 100, 0, 24),  // documentation
      v4Range(203, 0, 113, 0, 24),   // documentation
      v6Range("2001:db8::", 32),     // documentation
      v4Range(198, 18, 0, 0, 15),    // benchmarking
      v4Range(240, 0, 0, 0, 4),      // reserved, limited broadcast included
      // Translation and tunnelling prefixes can carry a private IPv4 address
      // inside a public-looking IPv6 one.
      v6Range("64:ff9b::", 96),  // NAT64
      v6Range("2002::", 16),     // 6to4
      v6Range("100::", 64),      // discard-only
      v6Range("fec0::", 10),     // deprecated site-local
      v6Range("::", 96),         // IPv4-compatible IPv6
  };
  return r;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) { return fail(Error(fmt::format("address {}: {}", hp, why))); };
  // The last colon splits off the port, so the colons of a bracketed IPv6 literal stay in the
  // host.
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return err("missing port in address");
  size_t j = 0, k = 0;
  HostPort out;
  // The closing bracket must be directly followed by the port's colon. "[::1]:80" gives host "::1"
  // and port "80"; "[::1]x:80" fails as a missing port and "[::1]:1:2" as too many colons.
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return err("too many colons in address");
      return err("missing port in address");
    }
    out.host = std::string(hp.substr(1, end - 1));
    // j and k mark where stray brackets are searched: after the opening bracket and after the
    // closing one. In the unbracketed case both are 0, so any bracket fails.
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hp.substr(0, i));
    // Without brackets only one colon is allowed, so "a:b:c" fails.
    if (out.host.find(':') != std::string::npos) return err("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return err("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return err("unexpected ']' in address");
  // The port is not checked and may be empty ("host:") or not numeric.
  out.port = std::string(hp.substr(i + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // A colon in host means an IPv6 literal, so ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string joinHostPort(std::string_view host, int port) { return joinHostPort(host, std::to_string(port)); }

Result<Authority> splitAuthority(std::string_view authority) {
  Authority out;
  if (!authority.empty() && authority[0] == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, end - 1));
    std::string_view rest = authority.substr(end + 1);
    if (rest.empty()) return out;
    if (rest[0] != ':') return fail("invalid port after host");
    out.port = std::string(rest.substr(1));
    // "[::1]:" has an empty port, which passes the digit check, so hasPort is false.
    out.hasPort = !out.port.empty();
    if (!allDigits(out.port)) return fail("invalid port");
    return out;
  }
  size_t colon = authority.rfind(':');
  // No colon, or several without brackets (an IPv6 literal with no port).
  if (colon == std::string_view::npos || authority.find(':') != colon) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  out.port = std::string(authority.substr(colon + 1));
  out.hasPort = !out.port.empty();
  if (!allDigits(out.port)) return fail("invalid port");
  return out;
}

std::string addressHost(std::string_view a) {
  if (!a.empty() && a[0] == '[') {
    auto end = a.find(']');
    // Brackets are stripped only when a port follows: "[::1]:5" gives "::1", while "[::1]" comes
    // back with its brackets.
    if (end != std::string_view::npos && end + 1 < a.size() && a[end + 1] == ':') return std::string(a.substr(1, end - 1));
    return std::string(a);
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  // Text longer than INET6_ADDRSTRLEN fails before it is copied into the NUL-terminated string
  // that inet_pton needs.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes.data(), &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      std::memcpy(ip.bytes.data(), a6.s6_addr + 12, 4);
      ip.v4 = true;
      return ip;
    }
    std::memcpy(ip.bytes.data(), a6.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::optional<IPAddress> IPAddress::parseResolverForm(std::string_view text) {
  // Standard forms are tried first, so a dotted quad or IPv6 text gives the same result as parse.
  if (auto ip = parse(text)) return ip;
  if (text.empty() || text.size() > 64) return std::nullopt;
  uint64_t parts[4] = {};
  size_t count = 0;
  size_t i = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    unsigned base = 10;
    bool digits = false;
    // A leading 0 selects octal and counts as a digit by itself, so "0" is a part of value 0. "0x"
    // then switches to hexadecimal, and "0177" and "0x7f" both give 127.
    if (i < text.size() && text[i] == '0') {
      base = 8;
      digits = true;
      i++;
      if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        i++;
      }
    }
    uint64_t v = 0;
    for (; i < text.size() && text[i] != '.'; i++) {
      char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else return std::nullopt;
      if (d >= base) return std::nullopt;
      v = v * base + d;
      // Checked after each digit, so v never exceeds 32 bits before the next multiply, and the
      // multiply cannot overflow 64 bits.
      if (v > 0xffffffffULL) return std::nullopt;
      digits = true;
    }
    if (!digits) return std::nullopt;
    parts[count++] = v;
    if (i == text.size()) break;
    i++;  // the dot; a trailing one leaves an empty part and fails above
  }
  // Every part but the last is one byte; the last fills what is left.
  uint32_t addr = 0;
  // Leading parts fill bytes from the top. For "127.1" the loop puts 127 in the first byte;
  // lastMax is then 0xffffffff >> 8 = 0xffffff, and the 1 fills the low bytes, giving 127.0.0.1.
  for (size_t k = 0; k + 1 < count; k++) {
    if (parts[k] > 0xff) return std::nullopt;
    addr |= uint32_t(parts[k]) << (24 - 8 * k);
  }
  // A single part may fill all 32 bits: "2852039166" has count 1 and lastMax 0xffffffff.
  uint64_t lastMax = 0xffffffffULL >> (8 * (count - 1));
  if (parts[count - 1] > lastMax) return std::nullopt;
  addr |= uint32_t(parts[count - 1]);
  IPAddress ip;
  ip.v4 = true;
  ip.bytes[0] = uint8_t(addr >> 24);
  ip.bytes[1] = uint8_t(addr >> 16);
  ip.bytes[2] = uint8_t(addr >> 8);
  ip.bytes[3] = uint8_t(addr);
  return ip;
}

std::optional<IPAddress> IPAddress::fromBytes(std::string_view raw) {
  IPAddress ip;
  if (raw.size() == 4) {
    std::memcpy(ip.bytes.data(), raw.data(), 4);
    ip.v4 = true;
    return ip;
  }
  if (raw.size() != 16) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Uses the same mapped-prefix rule as parse, so raw bytes from an IPv6 socket classify like the
  // IPv4 address they carry.
  if (std::memcmp(raw.data(), mapped, 12) == 0) {
    std::memcpy(ip.bytes.data(), raw.data() + 12, 4);
    ip.v4 = true;
    return ip;
  }
  std::memcpy(ip.bytes.data(), raw.data(), 16);
  return ip;
}

std::string IPAddress::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IPAddress::isLoopback() const { return inAny(*this, loopbackRanges()); }
bool IPAddress::isPrivate() const { return inAny(*this, privateRanges()); }
bool IPAddress::isLinkLocal() const { return inAny(*this, linkLocalRanges()); }
bool IPAddress::isMulticast() const { return inAny(*this, multicastRanges()); }
bool IPAddress::isBroadcast() const {
  return v4 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
}
bool IPAddress::isUnspecified() const {
  size_t n = v4 ? 4 : 16;
  for (size_t i = 0; i < n; i++)
    if (bytes[i] != 0) return false;
  return true;
}
bool IPAddress::isLocal() const { return isLoopback() || isPrivate() || isLinkLocal(); }
// Multicast, documentation, benchmarking and the tunnelling prefixes are excluded by the second
// list, since isLocal does not cover them.
bool IPAddress::isPublic() const { return !isLocal() && !inAny(*this, otherNonPublicRanges()); }

bool isIPLiteral(std::string_view s) { return IPAddress::parse(s).has_value(); }

}  // namespace vorna
