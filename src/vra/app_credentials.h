// What keeps the administrator's credentials away from an application that
// Vorna proxies on its own origin (VRA applications, fnOS sockets, CGI
// scripts): Vorna's cookies leave the Cookie header, the caller's session
// token leaves the query and the Authorization header, and the application's
// cookies are scoped to its own path prefix. Pure functions; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/request.h"
#include "http/url.h"

namespace vorna::vra {

// True for a cookie name that belongs to Vorna (admin sessions, the route and
// takeover cookies, login and share-unlock cookies, namespaced cookies).
bool isVornaCookieName(std::string_view name);

// Drops Vorna's cookies from the Cookie header(s); the others are written
// back as one "name=value; …" header, none when nothing is left.
void stripFnosAppRequestCookies(http::Header& out);

// Removes every `token` query parameter when the first one equals the
// caller's (trimmed, non-empty) session token; the rest is encoded again.
void stripFnosAppSessionQueryToken(http::URL& url, std::string_view token);

// Removes "Authorization: Bearer <t>" when the session store accepts <t>.
void stripFnosAppSessionBearer(http::Header& out, const std::function<bool(const std::string&)>& sessionAccepts);

// Set-Cookie lines lose Domain, get `path`, Secure exactly on a secure
// request (TLS or X-Forwarded-Proto https), SameSite=None becomes Lax on
// plain HTTP. Lines that do not parse are kept as they are.
void rewriteFnosScopedCookies(http::Header& resp, const http::Request& in, std::string_view path);

}  // namespace vorna::vra
