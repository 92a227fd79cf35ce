// Token login: some backends log a user in through a JSON call that returns a
// token and then expect that token in a request header on every later call.
// Vorna captures the token from the login answer, keeps it in an HTTP-only
// cookie of this instance and turns the cookie back into the backend's
// headers on every request (see LoginAddons for where these run).
//
// Pure functions over one request or response; no state is kept on the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proxy/config_records.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vorna::proxy::addons {

inline constexpr std::string_view kDefaultTokenJSONPath = "data.token";

// The trimmed string at a dotted path ("data.token", "$.items.0.id") of a JSON
// value; "" when the path is blank, a step is missing or of the wrong kind, or
// the value found is not a string.
std::string jsonStringAtPath(const Json& value, std::string_view path);

// "/api/auth/login" → "/api/auth/logout"; "" when the path has no "/login".
std::string authTokenLogoutPath(std::string_view tokenPath);

// The request headers that carry the token: the configured names normalised,
// or "Authorization" and "X-Auth-Token" when none are left.
std::vector<std::string> tokenHeaderNames(const Backend& b);
// The JSON path of the token in the login answer (default "data.token").
std::string tokenJSONPath(const Backend& b);
// The configured logout path, or the one derived from the token path.
std::string tokenLogoutPath(const Backend& b);

// Adds the token cookie to the reply: Path "/", HttpOnly, session-long;
// Secure + SameSite=None on secure requests, else SameSite=Lax. Bytes that may
// not stand in a cookie value are dropped silently (the token never reaches
// the log).
void setProxyAuthCookie(http::ResponseWriter& w, const http::Request& client, const std::string& name,
                        std::string_view token);
// The expiring form of the same cookie.
void expireProxyAuthCookie(http::ResponseWriter& w, const http::Request& client, const std::string& name);

}  // namespace vorna::proxy::addons
