// Cookie and header rewriting that lets many backends share one origin:
//   - towards a backend, the Cookie header loses this program's cookies, other
//     backends' namespaced and login cookies, and a namespaced backend gets its
//     "po_<id>__" cookies back under their own names;
//   - towards the browser, Set-Cookie lines are made host-only (and prefixed
//     for a namespaced backend), Location headers naming the backend's internal
//     address become public ones, frame blockers go when the backend allows
//     framing, and event streams are marked unbuffered.
// Pure functions over one request or one response header; none of them fails:
// what cannot be parsed passes unchanged or is dropped as documented.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/config_records.h"
#include "http/header.h"
#include "http/request.h"
#include "http/url.h"

namespace vorna::proxy {

// "po_" + id + "__" for a backend with cookie_namespace, "" otherwise.
std::string backendCookiePrefix(const Backend& b);

// True for the names this program sets for itself (admin sessions, the route
// cookie, the takeover cookie, Basic- and token-login cookies, share unlocks,
// anything carrying an instance namespace or a backend's "po_<id>__" prefix).
bool isProgramCookieName(std::string_view name);

// Drops every cookie named exactly `name` / beginning with `prefix`. The kept
// cookies are written back as one "Cookie" header ("name=value; …"; quotes
// around values dropped, unparsable pairs dropped); no header when none is left.
void removeRequestCookie(http::Header& out, std::string_view name);
void removeRequestCookiesByPrefix(http::Header& out, std::string_view prefix);

// Filters and renames the Cookie header of a request (`out`) to backend `b`.
// `prefixes`: the namespace prefixes of every namespaced backend;
// `otherLoginNames`: the auth_cookies of every other backend.
void rewriteRequestCookies(http::Header& out, const std::vector<std::string>& prefixes,
                           const std::set<std::string>& otherLoginNames, const Backend& b);

// Trimmed, canonical header names; blanks and case-insensitive repeats dropped.
std::vector<std::string> normalizedHeaderNames(const std::vector<std::string>& names);

// The response rules in order: Set-Cookie, Location, frame blockers (when the
// backend allows framing), event-stream buffering headers.
void rewriteUpstreamResponse(http::Header& resp, const http::Request& client, const http::URL& target,
                             const Backend& b);
// Drops the lines that would set one of this program's own cookies.
void rewriteSetCookies(http::Header& resp, const http::Request& client, const Backend& b);
void rewriteLocationHeaders(http::Header& resp, const http::Request& client, const http::URL& target,
                            const Backend& b);
std::string rewriteUpstreamLocation(const std::string& value, const http::Request& client, const http::URL& target,
                                    const Backend& b);
bool isUpstreamLocationHost(std::string_view host, const http::URL& target, const Backend& b);

// The client's Host without port, lower-cased, without brackets.
std::string requestHostname(const http::Request& client);
// "https" or "http": a trustworthy-looking X-Forwarded-Proto first element,
// else the kind of the connection.
std::string publicRequestScheme(const http::Request& client);

// Deletes X-Frame-Options and the frame-ancestors directives of both content
// security policy headers (values left empty are dropped).
void removeFrameBlockers(http::Header& resp);
std::string stripCSPFrameAncestors(std::string_view policy);

}  // namespace vorna::proxy
