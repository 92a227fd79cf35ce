#include "icons/url_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"

namespace vorna::icons {
namespace {

namespace urls = boost::urls;

struct Range {
  std::array<uint8_t, 16> prefix;
  int bits;
  bool v4;
};

Range v4Range(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int bits) {
  Range r{};
  r.prefix = {a, b, c, d};
  r.bits = bits;
  r.v4 = true;
  return r;
}

Range v6Range(const char* text, int bits) {
  Range r{};
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  std::memcpy(r.prefix.data(), a.s6_addr, 16);
  r.bits = bits;
  r.v4 = false;
  return r;
}

bool inRange(const IconIP& ip, const Range& r) {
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

bool inAny(const IconIP& ip, const std::vector<Range>& ranges) {
  for (const auto& r : ranges)
    if (inRange(ip, r)) return true;
  return false;
}

const std::vector<Range>& loopbackRanges() {
  static const std::vector<Range> r = {v4Range(127, 0, 0, 0, 8), v6Range("::1", 128)};
  return r;
}
const std::vector<Range>& privateRanges() {
  static const std::vector<Range> r = {v4Range(10, 0, 0, 0, 8), v4Range(172, 16, 0, 0, 12), v4Range(192, 168, 0, 0, 16),
                                       v6Range("fc00::", 7)};
  return r;
}
const std::vector<Range>& linkLocalRanges() {
  static const std::vector<Range> r = {v4Range(169, 254, 0, 0, 16), v6Range("fe80::", 10)};
  return r;
}
// Everything that is not public beyond loopback, private and link-local.
const std::vector<Range>& otherNonPublicRanges() {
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

bool isLoopbackPolicyIP(const IconIP& ip) {
  if (ip.v4) return ip.bytes[0] == 127 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 1;
  static const IconIP one = *IconIP::parse("::1");
  return ip.bytes == one.bytes;
}

std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

}  // namespace

std::string IconNetworkPolicy::keyTag() const {
  std::string flags;
  flags += loopbackOnly ? 'L' : '-';
  flags += allowLocal ? 'l' : '-';
  flags += allowPublicTargets ? 'p' : '-';
  flags += allowPublicCandidates ? 'c' : '-';
  flags += insecureTLS ? 'i' : '-';
  flags += strictLocalTLS ? 's' : '-';
  return fmt::format("{}|{}|{}", flags, trimSpace(dialAddress), toLower(trimSpace(hostHeader)));
}

bool IconNetworkPolicy::verifyTLS() const {
  if (loopbackOnly || insecureTLS) return false;
  if (allowLocal && !strictLocalTLS) return false;
  return true;
}

std::optional<IconIP> IconIP::parse(std::string_view text) {
  std::string s(text);
  IconIP ip;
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

std::string IconIP::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool isLocalIconIP(const IconIP& ip) {
  return inAny(ip, loopbackRanges()) || inAny(ip, privateRanges()) || inAny(ip, linkLocalRanges());
}

bool isPublicIconIP(const IconIP& ip) { return !isLocalIconIP(ip) && !inAny(ip, otherNonPublicRanges()); }

bool iconPolicyAllowsIP(const IconIP& ip, const IconNetworkPolicy& policy) {
  if (isLocalIconIP(ip)) return true;
  return policy.allowPublicTargets && isPublicIconIP(ip);
}

std::string formatURLHost(std::string_view host, std::string_view port) {
  std::string h = stripBrackets(host);
  bool colon = h.find(':') != std::string::npos;
  if (!port.empty()) return colon ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port);
  return colon ? "[" + h + "]" : h;
}

Status validateIconHost(std::string_view hostIn, const IconNetworkPolicy& policy) {
  std::string host = toLower(trimSpace(hostIn));
  if (host.empty()) return fail("URL has no host");
  auto ip = IconIP::parse(stripBrackets(host));
  if (policy.loopbackOnly) {
    if (ip && isLoopbackPolicyIP(*ip)) return {};
    return fail("only loopback hosts are allowed");
  }
  if (policy.allowLocal) {
    if (!ip || iconPolicyAllowsIP(*ip, policy)) return {};
    return fail(policy.allowPublicTargets ? "only local or public service addresses are allowed"
                                          : "only local service addresses are allowed");
  }
  if (ip) {
    if (isPublicIconIP(*ip)) return {};
    return fail("private or reserved IP addresses are not allowed");
  }
  if (host == "localhost" || hasSuffix(host, ".localhost") || hasSuffix(host, ".local"))
    return fail("local host names are not allowed");
  return {};
}

std::string iconURLHostName(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv6:
    case urls::host_type::ipv4:
      return toLower(std::string(u.host_address()));
    case urls::host_type::name:
      return toLower(std::string(u.encoded_host()));
    default:
      return {};
  }
}

Result<NormalizedIconURL> normalizeIconURL(std::string_view raw, const IconNetworkPolicy& policy) {
  std::string s = trimSpace(raw);
  if (s.empty()) return fail("empty URL");
  if (s.size() > 4096) return fail("URL is too long");
  auto parsed = urls::parse_uri_reference(s);
  if (!parsed) return fail("invalid URL");
  urls::url_view u = *parsed;
  std::string scheme = toLower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return fail("URL must use http or https");
  if (u.host_type() == urls::host_type::ipvfuture) return fail("invalid URL");
  std::string host = iconURLHostName(u);
  if (trimSpace(host).empty()) return fail("URL has no host");
  if (u.has_userinfo()) return fail("URL userinfo is not allowed");
  if (auto st = validateIconHost(host, policy); !st) return fail(st.error());
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  if (!port.empty()) {
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return fail("invalid URL port");
  }
  std::string out = scheme + "://" + formatURLHost(host, port) + std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  auto again = urls::parse_uri(out);
  if (!again) return fail("invalid URL");
  return NormalizedIconURL{out, urls::url(*again)};
}

Result<urls::url> validateIconURLPolicy(std::string_view raw, const IconNetworkPolicy& policy) {
  auto n = normalizeIconURL(raw, policy);
  if (!n) return fail(n.error());
  // The URL as given (with its fragment) is what is requested next.
  std::string text = trimSpace(raw);
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("invalid URL");
  return urls::url(*parsed);
}

Status checkIconRedirect(const IconNetworkPolicy& policy, int requestsSoFar, std::string_view target) {
  if (requestsSoFar >= 5) return fail("too many redirects");
  auto v = validateIconURLPolicy(target, policy);
  if (!v) return fail(v.error());
  return {};
}

std::optional<std::string> iconDialRefusal(const IconNetworkPolicy& policy, const IconIP& ip) {
  if (policy.loopbackOnly) {
    if (isLoopbackPolicyIP(ip)) return std::nullopt;
    return std::string("loopback policy rejected address");
  }
  if (policy.allowLocal) {
    if (iconPolicyAllowsIP(ip, policy)) return std::nullopt;
    return std::string("local network policy rejected address");
  }
  if (isPublicIconIP(ip)) return std::nullopt;
  return std::string("public network policy rejected address");
}

std::string iconNoAllowedAddressMessage(const IconNetworkPolicy& policy) {
  if (policy.loopbackOnly) return "loopback policy rejected address";
  if (policy.allowLocal)
    return policy.allowPublicTargets ? "host has no allowed local or public address" : "host has no local address";
  return "host has no public address";
}

IconHostResolver systemIconHostResolver() {
  return [](const Context& ctx, const std::string& host) -> Result<std::vector<std::string>> {
    if (auto e = ctx.err()) return fail(*e);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return fail(fmt::format("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc)));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (a->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      } else {
        continue;
      }
      std::string t = buf;
      bool dup = false;
      for (auto& o : out) dup = dup || o == t;
      if (!dup) out.push_back(t);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

Result<std::vector<std::string>> iconDialAddresses(const Context& ctx, const IconNetworkPolicy& policy,
                                                   std::string_view hostIn, const IconHostResolver& resolve) {
  std::string host = stripBrackets(trimSpace(hostIn));
  auto literal = IconIP::parse(host);
  if (literal) {
    if (auto why = iconDialRefusal(policy, *literal)) return fail(*why);
    return std::vector<std::string>{literal->toString()};
  }
  if (policy.loopbackOnly) return fail("loopback policy rejected address");
  auto addrs = resolve(ctx, host);
  if (!addrs) return fail(addrs.error());
  std::vector<std::string> allowed;
  for (const auto& a : *addrs) {
    auto ip = IconIP::parse(a);
    if (ip && !iconDialRefusal(policy, *ip)) allowed.push_back(ip->toString());
  }
  if (allowed.empty()) return fail(iconNoAllowedAddressMessage(policy));
  return allowed;
}

}  // namespace vorna::icons
