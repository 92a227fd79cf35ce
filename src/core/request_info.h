// Facts about a request that every handler asks the same way.
#pragma once

#include <string>

#include "http/request.h"

namespace vorna::core {

// The client address for rate limits, lock-outs and logs: the host part of
// the socket peer's address. Headers that claim another client are ignored.
std::string clientIP(const http::Request& r);
// The socket peer is this machine (127.0.0.0/8, ::1, or IPv4-mapped loopback).
bool isLoopbackClient(const http::Request& r);
// Arrived over TLS, or through an HTTPS front that says so.
bool isSecureRequest(const http::Request& r);
// "scheme://host" of the request as the browser addressed it.
std::string requestOrigin(const http::Request& r);

}  // namespace vorna::core
