#include "proxy/link/candidates.h"

#include <utility>

#include "base/net_address.h"
#include "base/strings.h"
#include "core/admin_path.h"
#include "http/url.h"

namespace vorna::proxy::link {
namespace {

// The authority part of "scheme://authority/…" (up to "/", "?" or "#").
std::string_view authorityOf(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

Status validateRemoteHost(std::string_view host) {
  auto ip = IPAddress::parseResolverForm(host);
  if (!ip) return {};  // a name: not resolved here
  if (ip->isUnspecified() || ip->isLinkLocal() || ip->isMulticast()) return fail("不允许连接该地址");
  return {};
}

Result<std::string> checkedPeerAdminPath(std::string_view path) {
  // Only a path the peer could have chosen as its own admin base path: one
  // with "@", ":" or dot segments could move the request elsewhere.
  if (!hasPrefix(path, "/")) return fail("后台路径不正确");
  auto norm = core::NormalizeAdminBasePath(path);
  if (!norm || *norm != path) return fail("后台路径不正确");
  return norm;
}

std::string peerURL(std::string_view baseURL, std::string_view path) {
  http::URL u;
  if (auto parsed = http::URL::parse(baseURL)) {
    u.scheme = parsed->scheme;
    u.host = parsed->host;
  }
  u.path = path;
  return u.string();
}

Result<std::vector<RemoteAddress>> parseRemoteCandidates(std::string_view address) {
  std::string text = trimSpace(address);
  if (text.empty()) return fail("请输入服务器地址");
  bool hasScheme = text.find("://") != std::string::npos;
  std::string forParse = hasScheme ? text : "http://" + text;
  auto parsed = http::URL::parse(forParse);
  if (!parsed) return fail("地址格式不正确");
  const http::URL& u = *parsed;
  auto authority = splitAuthority(u.host);
  if (!authority) return fail("地址格式不正确");
  std::string scheme = toLower(u.scheme);
  if (scheme != "http" && scheme != "https") return fail("只支持 http 或 https");
  if (!u.user.empty() || authorityOf(forParse).find('@') != std::string::npos) return fail("地址里不能包含用户名密码");
  if (!u.rawQuery.empty() || u.forceQuery || !u.fragment.empty()) return fail("地址里不能包含查询参数");
  std::string host = trimSpace(authority->host);
  if (host.empty()) return fail("地址缺少主机名");
  if (auto st = validateRemoteHost(host); !st) return fail(st.error());
  // A numeric host in a shorthand form is dialled as the address it stands for.
  if (auto ip = IPAddress::parseResolverForm(host)) host = ip->toString();
  int port = 0;
  bool portGiven = authority->hasPort;
  if (portGiven) {
    const std::string& ps = authority->port;
    // Digits only (checked above); long runs are out of range whatever they hold.
    if (ps.size() > 5) return fail("端口不正确");
    port = std::stoi(ps);
    if (port < 1 || port > 65535) return fail("端口不正确");
  }
  // The typed path only ever becomes the path of URLs built from parts.
  std::string adminPath = trimRight(trimSpace(u.path), "/");
  if (adminPath.empty()) adminPath = core::kDefaultAdminBasePath;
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
  std::vector<RemoteAddress> out;
  for (auto& [s, p] : pairs) {
    RemoteAddress a;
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
