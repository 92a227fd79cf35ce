#include "proxy/link/candidates.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "base/strings.h"
#include "http/url.h"

namespace vorna::proxy::link {
namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct splitAuthority {
  std::string host;  // without brackets
  std::string port;  // digits, or empty
  bool hasPort = false;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a port that is not made
// only of digits, or text after "]" other than ":port", fails.
Result<splitAuthority> splitHostPort(std::string_view authority) {
  splitAuthority out;
  if (hasPrefix(authority, "[")) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in host");
    out.host = std::string(authority.substr(1, end - 1));
    std::string_view rest = authority.substr(end + 1);
    if (rest.empty()) return out;
    if (rest[0] != ':') return fail("invalid port after host");
    out.port = std::string(rest.substr(1));
    out.hasPort = !out.port.empty();
    if (!allDigits(out.port)) return fail("invalid port");
    return out;
  }
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(authority);
    return out;
  }
  // Several colons without brackets: an IPv6 literal with no port.
  if (authority.find(':') != colon) {
    out.host = std::string(authority);
    return out;
  }
  out.host = std::string(authority.substr(0, colon));
  out.port = std::string(authority.substr(colon + 1));
  out.hasPort = !out.port.empty();
  if (!allDigits(out.port)) return fail("invalid port");
  return out;
}

// The authority part of "scheme://authority/…" (up to "/", "?" or "#").
std::string_view authorityOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

}  // namespace

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

Status validateRemoteHost(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  uint32_t ip4 = 0;
  bool is4 = false;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    ip4 = ntohl(v4.s_addr);
    is4 = true;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mappedPrefix, 12) == 0) {
      ip4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | uint32_t(b[15]);
      is4 = true;
    } else {
      bool unspecified = true;
      for (int i = 0; i < 16; i++)
        if (b[i] != 0) unspecified = false;
      bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
      bool multicast = b[0] == 0xff;                           // ff00::/8 (link-local multicast included)
      if (unspecified || linkLocal || multicast) return fail("不允许连接该地址");
      return {};
    }
  } else {
    return {};  // a name: not resolved here
  }
  if (is4) {
    bool unspecified = ip4 == 0;
    bool linkLocal = (ip4 >> 16) == 0xa9fe;      // 169.254.0.0/16
    bool multicast = (ip4 >> 28) == 0xe;         // 224.0.0.0/4 (224.0.0.0/24 link-local multicast included)
    if (unspecified || linkLocal || multicast) return fail("不允许连接该地址");
  }
  return {};
}

Result<std::vector<remoteAddress>> parseRemoteCandidates(std::string_view address) {
  std::string text = trimSpace(address);
  if (text.empty()) return fail("请输入服务器地址");
  bool hasScheme = text.find("://") != std::string::npos;
  std::string forParse = hasScheme ? text : "http://" + text;
  auto parsed = http::URL::parse(forParse);
  if (!parsed) return fail("地址格式不正确");
  const http::URL& u = *parsed;
  auto authority = splitHostPort(u.host);
  if (!authority) return fail("地址格式不正确");
  std::string scheme = toLower(u.scheme);
  if (scheme != "http" && scheme != "https") return fail("只支持 http 或 https");
  if (!u.user.empty() || authorityOf(forParse).find('@') != std::string::npos) return fail("地址里不能包含用户名密码");
  if (!u.rawQuery.empty() || u.forceQuery || !u.fragment.empty()) return fail("地址里不能包含查询参数");
  std::string host = trimSpace(authority->host);
  if (host.empty()) return fail("地址缺少主机名");
  if (auto st = validateRemoteHost(host); !st) return fail(st.error());
  int port = 0;
  bool portGiven = authority->hasPort;
  if (portGiven) {
    const std::string& ps = authority->port;
    // Digits only (checked above); long runs are out of range whatever they hold.
    if (ps.size() > 5) return fail("端口不正确");
    port = std::stoi(ps);
    if (port < 1 || port > 65535) return fail("端口不正确");
  }
  std::string adminPath = trimRight(trimSpace(u.path), "/");
  if (adminPath.empty()) adminPath = "/@admin";
  if (!hasPrefix(adminPath, "/") || adminPath.find("..") != std::string::npos) return fail("后台路径不正确");

  std::vector<std::pair<std::string, int>> pairs;
  if (hasScheme && portGiven) {
    pairs = {{scheme, port}};
  } else if (portGiven) {
    pairs = {{"http", port}, {"https", port}};
  } else if (hasScheme && scheme == "https") {
    pairs = {{"https", 443}, {"http", 80}};
  } else if (hasScheme) {
    pairs = {{"http", 80}, {"https", 443}};
  } else if (isIPLiteral(host)) {
    pairs = {{"http", kDefaultRemotePort}, {"https", kDefaultRemotePort}, {"https", 443}};
  } else {
    pairs = {{"https", 443}, {"http", 80}, {"http", kDefaultRemotePort}};
  }
  std::vector<remoteAddress> out;
  for (auto& [s, p] : pairs) {
    remoteAddress a;
    a.Scheme = s;
    a.HostPort = joinHostPort(host, p);
    a.AdminPath = adminPath;
    a.BaseURL = s + "://" + a.HostPort;
    bool dup = false;
    for (auto& o : out)
      if (o.BaseURL == a.BaseURL) dup = true;
    if (!dup) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace vorna::proxy::link
