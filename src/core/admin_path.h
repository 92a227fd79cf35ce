// Two naming rules of the whole server: the admin base path (where the admin
// desktop is served) and the instance cookie namespace (a prefix derived from
// the listener's port so instances on different ports keep their cookies
// apart).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::core {

inline constexpr std::string_view kDefaultAdminBasePath = "/@admin";
// Error kind of every NormalizeAdminBasePath refusal (answered 400).
inline constexpr std::string_view kErrInvalidAdminBasePath = "invalid admin base path";

// The normalised base path ("/" + segments, no trailing slash), or an error
// whose message is shown to the administrator.
Result<std::string> NormalizeAdminBasePath(std::string_view input);

// "vorna_i_p" + port token + "__" for a listener address "host:port", or ""
// when the address has no port or the port leaves no token.
std::string instanceCookieNamespace(std::string_view listenAddr);

// Lower-cased text reduced to the characters a-z and 0-9.
std::string cookieNameToken(std::string_view s);

}  // namespace vorna::core
