/*
 * Derives request facts from the socket peer address, the TLS state, the X-Forwarded-Proto header
 * and the request's host.
 */
#include "core/request_info.h"

#include "base/net_address.h"
#include "base/strings.h"

namespace vorna::core {

std::string clientIP(const http::Request& r) { return addressHost(r.remoteAddr); }

bool isLoopbackClient(const http::Request& r) {
  auto ip = IPAddress::parse(clientIP(r));
  return ip && ip->isLoopback();
}

// The header value is compared ignoring ASCII case, so "HTTPS" also counts.
bool isSecureRequest(const http::Request& r) { return r.tls || equalFold(r.header.get("X-Forwarded-Proto"), "https"); }

std::string requestOrigin(const http::Request& r) { return (isSecureRequest(r) ? "https://" : "http://") + r.host; }

}  // namespace vorna::core
