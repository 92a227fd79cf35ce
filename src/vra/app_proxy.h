// The application proxy: /apps/<id>/… of a socket application forwarded over
// its unix socket, behind the administrator's session, the application
// started on demand when it is not running. Vorna's own credentials (its
// cookies, the session token in the query, a bearer token the session store
// accepts) never reach the application; the application's cookies and
// redirects are scoped to /apps/<id>/ and its frame blockers removed, so it
// can show inside a desktop window.
//
// The routes run on the event loop: a running application is proxied there
// without blocking; whatever may wait (an on-demand start, the manager's lock
// while an operation holds it) moves to a worker, which then owns the
// response writer. Called outside a loop (tests), the handlers block. One
// pooled transport per application socket. Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/header.h"

namespace vorna::core {
class Host;
}

namespace vorna::vra {

class Manager;

// The application ID of "/apps/<id>[/…]": a valid ID, no backslash or NUL
// after "/apps/", no "." or ".." segment anywhere in the path.
std::optional<std::string> vraAppIDFromProxyPath(std::string_view path);

// An absolute, clean path naming a socket itself (not a link to one).
bool validVRAUnixSocket(std::string_view path);

// A redirect target moved under /apps/<id>: paths of the client's own host
// (relative references that are not paths, and other hosts, stay as they are).
std::string rewriteVRALocationValue(std::string_view value, std::string_view clientHost, std::string_view id);
// Every Location value of an answer, in order.
void rewriteVRALocation(http::Header& resp, std::string_view clientHost, std::string_view id);

// The guard: a store with an administrator password and a valid session, or
// the 503 / 401 answers (page or JSON envelope).
http::Handler requireVRAProxyAuth(core::Host& host, http::Handler next);
// The proxy itself (after the guard); `manager` null answers 503.
http::Handler vraProxyHandler(core::Host& host, std::shared_ptr<Manager> manager);

// Registers "/apps" and "/apps/" (remote-link dispatch, guard, proxy;
// bodies unbounded: uploads through the application, WebSockets).
void addVRAProxyRoutes(core::Host& host, std::shared_ptr<Manager> manager);

}  // namespace vorna::vra
