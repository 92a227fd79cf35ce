// Turning the address the administrator typed into an ordered list of
// connection candidates (scheme, host and port, admin base path).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::proxy::link {

inline constexpr int kDefaultRemotePort = 19188;

// One connection candidate.
struct RemoteAddress {
  std::string Scheme;     // "http" or "https"
  std::string HostPort;   // host ":" port; an IPv6 host in brackets
  std::string AdminPath;  // begins with "/", no trailing "/", default "/@admin"
  std::string BaseURL;    // Scheme "://" HostPort

  bool operator==(const RemoteAddress&) const = default;
};

// The candidates in probe order, or an error whose text is the user-facing
// reason ("请输入服务器地址", "地址格式不正确", "端口不正确", …).
Result<std::vector<RemoteAddress>> parseRemoteCandidates(std::string_view address);

// Refuses IP literals a link may not target: link-local, multicast and
// unspecified addresses ("不允许连接该地址"). Host names are not resolved;
// loopback, private and public addresses are allowed.
Status validateRemoteHost(std::string_view host);

// An admin base path as a peer reports it: accepted only when it is already
// what NormalizeAdminBasePath makes of it ("后台路径不正确" otherwise).
Result<std::string> checkedPeerAdminPath(std::string_view path);

// The URL of `path` (decoded, escaped here) on a peer's base URL
// ("scheme://host:port"), built from parts so no path can change the host.
std::string peerURL(std::string_view baseURL, std::string_view path);

}  // namespace vorna::proxy::link
