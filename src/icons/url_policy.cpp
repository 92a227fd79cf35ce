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

bool isLoopbackPolicyIP(const IconIP& ip) {
  if (ip.v4) return ip.bytes[0] == 127 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 1;
  static const IconIP one = *IconIP::parse("::1");
  return ip.bytes == one.bytes;
}

// Removes one pair of enclosing brackets only when both are present, so "[::1]" becomes "::1"
// while "[::1" comes back unchanged.
std::string stripBrackets(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return std::string(h.substr(1, h.size() - 2));
  return std::string(h);
}

}  // namespace

// Flag letters sit in fixed positions, followed by the trimmed dial address and the trimmed,
// lower-cased host header, joined by '|'. For example allowLocal alone with no endpoint gives
// "-l----||".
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

// Loopback-only and insecureTLS never verify, and allowLocal skips verification unless
// strictLocalTLS is set; in every other case verification is on.
bool IconNetworkPolicy::verifyTLS() const {
  if (loopbackOnly || insecureTLS) return false;
  if (allowLocal && !strictLocalTLS) return false;
  return true;
}

bool isLocalIconIP(const IconIP& ip) { return ip.isLocal(); }

bool isPublicIconIP(const IconIP& ip) { return ip.isPublic(); }

bool iconPolicyAllowsIP(const IconIP& ip, const IconNetworkPolicy& policy) {
  if (isLocalIconIP(ip)) return true;
  return policy.allowPublicTargets && isPublicIconIP(ip);
}

// Brackets are stripped first so bracketed and bare IPv6 give the same result; any colon left
// marks IPv6 and gets brackets back. ("[::1]", "8080") gives "[::1]:8080", ("example.com", "")
// gives "example.com".
std::string formatURLHost(std::string_view host, std::string_view port) {
  std::string h = stripBrackets(host);
  bool colon = h.find(':') != std::string::npos;
  if (!port.empty()) return colon ? fmt::format("[{}]:{}", h, port) : fmt::format("{}:{}", h, port);
  return colon ? "[" + h + "]" : h;
}

Status validateIconHost(std::string_view hostIn, const IconNetworkPolicy& policy) {
  // Trimmed and lower-cased before any rule, so "LOCALHOST" is caught by the name rule below.
  std::string host = toLower(trimSpace(hostIn));
  if (host.empty()) return fail("URL has no host");
  // A failed parse means the host is a name rather than an address literal.
  auto ip = IconIP::parse(stripBrackets(host));
  // Under loopback-only every name, localhost included, is refused; only a loopback literal
  // passes.
  if (policy.loopbackOnly) {
    if (ip && isLoopbackPolicyIP(*ip)) return {};
    return fail("only loopback hosts are allowed");
  }
  if (policy.allowLocal) {
    // A name passes here unchecked; its resolved addresses are tested when dialling.
    if (!ip || iconPolicyAllowsIP(*ip, policy)) return {};
    return fail(policy.allowPublicTargets ? "only local or public service addresses are allowed"
                                          : "only local service addresses are allowed");
  }
  if (ip) {
    if (isPublicIconIP(*ip)) return {};
    return fail("private or reserved IP addresses are not allowed");
  }
  // localhost and names ending in .localhost or .local are refused by name; any other name passes
  // and is judged after resolution.
  if (host == "localhost" || hasSuffix(host, ".localhost") || hasSuffix(host, ".local"))
    return fail("local host names are not allowed");
  return {};
}

// IP hosts come from host_address, which has no brackets, and names keep their percent-encoding.
// Any other host type yields an empty string, which callers treat as no host.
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
  // The limit applies after trimming: 4096 characters pass, 4097 fail.
  if (s.size() > 4096) return fail("URL is too long");
  // Parsed as a reference, so a text without a scheme such as "example.com/x" parses and is
  // refused by the scheme check rather than as invalid.
  auto parsed = urls::parse_uri_reference(s);
  if (!parsed) return fail("invalid URL");
  urls::url_view u = *parsed;
  std::string scheme = toLower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") return fail("URL must use http or https");
  if (u.host_type() == urls::host_type::ipvfuture) return fail("invalid URL");
  std::string host = iconURLHostName(u);
  if (trimSpace(host).empty()) return fail("URL has no host");
  if (u.has_userinfo()) return fail("URL userinfo is not allowed");
  // The host rules run before the port check, so a bad host is reported even when the port is also
  // invalid.
  if (auto st = validateIconHost(host, policy); !st) return fail(st.error());
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  if (!port.empty()) {
    unsigned long n = 0;
    // from_chars must consume the whole port and give 1 to 65535, so ports 0 and 70000 are
    // refused.
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n < 1 || n > 65535) return fail("invalid URL port");
  }
  std::string out = scheme + "://" + formatURLHost(host, port) + std::string(u.encoded_path());
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  // Re-parsed as an absolute URI so the returned url object matches the text.
  auto again = urls::parse_uri(out);
  if (!again) return fail("invalid URL");
  return NormalizedIconURL{out, urls::url(*again)};
}

// Runs every normalisation check, then returns the trimmed input parsed as given, with its
// fragment and original case, rather than the normalised form.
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
  // requestsSoFar counts earlier requests: with 4 the redirect is followed as the fifth request,
  // with 5 it is refused.
  if (requestsSoFar >= 5) return fail("too many redirects");
  auto v = validateIconURLPolicy(target, policy);
  if (!v) return fail(v.error());
  return {};
}

// Mirrors validateIconHost for one address, with messages naming the refusing policy; nullopt
// means the address may be dialled.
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
    // Cancellation is checked once, before the blocking getaddrinfo call.
    if (auto e = ctx.err()) return fail(*e);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // EAI_NONAME is reported as "no such host"; other codes use gai_strerror's text.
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
      // Duplicates are removed by a linear scan that keeps the first occurrence, preserving the
      // resolver's order.
      for (auto& o : out) dup = dup || o == t;
      if (!dup) out.push_back(t);
    }
    ::freeaddrinfo(res);
    return out;
  };
}

Result<std::vector<std::string>> iconDialAddresses(const Context& ctx, const IconNetworkPolicy& policy,
                                                   std::string_view hostIn, const IconHostResolver& resolve) {
  // Brackets are stripped after trimming so "[::1]" is taken as a literal.
  std::string host = stripBrackets(trimSpace(hostIn));
  auto literal = IconIP::parse(host);
  // A literal is never resolved: it is dialled alone or refused with the dial-time message.
  if (literal) {
    if (auto why = iconDialRefusal(policy, *literal)) return fail(*why);
    return std::vector<std::string>{literal->toString()};
  }
  // Under loopback-only every name is refused without a lookup, even one that resolves to
  // 127.0.0.1.
  if (policy.loopbackOnly) return fail("loopback policy rejected address");
  auto addrs = resolve(ctx, host);
  if (!addrs) return fail(addrs.error());
  std::vector<std::string> allowed;
  for (const auto& a : *addrs) {
    auto ip = IconIP::parse(a);
    // Unparseable and refused addresses are dropped silently; survivors keep the resolver's order.
    if (ip && !iconDialRefusal(policy, *ip)) allowed.push_back(ip->toString());
  }
  // The host is refused only when nothing survives, with a message naming the policy.
  if (allowed.empty()) return fail(iconNoAllowedAddressMessage(policy));
  return allowed;
}

}  // namespace vorna::icons
