// Path operations of the backend proxy: how a request path maps onto a
// backend's base path and how configured add-on paths are matched. (The
// slash joiner the application proxies share is singleJoiningSlash in
// base/strings.h.)
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorna::proxy {

// The path sent upstream for request path `p` under `base` (trimmed, trailing
// slashes cut). A path that already carries the base is not prefixed twice;
// "/" becomes base + "/".
std::string backendUpstreamPath(std::string_view base, std::string_view p);

// A configured add-on path (token login, logout …) placed under `base`.
std::string backendConfiguredPath(std::string_view base, std::string_view configured);

// `path` equals `configured` (trimmed, trailing slashes cut, non-empty) or lies
// below it. A configured "/" never matches.
bool matchesAuthTokenPath(std::string_view path, std::string_view configured);

// `path` matches `configured` itself or, with a non-blank base, the
// configured path placed under that base.
bool matchesBackendConfiguredPath(std::string_view path, std::string_view base, std::string_view configured);

}  // namespace vorna::proxy
