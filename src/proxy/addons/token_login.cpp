/*
 * Helpers for token login. They read a token out of a login answer by a dotted JSON path and
 * derive the logout path, header names and JSON path from a backend's settings, falling back to
 * defaults. They also write or expire the HTTP-only cookie that carries the token between
 * requests. Both cookie forms start from tokenCookie, so name, path, Secure and SameSite always
 * match, which a browser needs before it will replace or delete the cookie.
 */
#include "proxy/addons/token_login.h"

#include <charconv>

#include "base/strings.h"
#include "core/request_info.h"
#include "http/cookie.h"
#include "proxy/rewrite.h"

namespace vorna::proxy::addons {
namespace {

// A whole decimal number with an optional sign, as an index.
bool parseIndex(std::string_view s, long long& out) {
  if (s.empty()) return false;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start == s.size()) return false;
  for (size_t i = start; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  // std::from_chars accepts a leading '-' but not '+', so only '+' is cut here. "-1" parses and is
  // refused later as negative. A value beyond long long fails with an error code, so a huge
  // all-digit segment is then looked up as a member name.
  std::string_view digits = s.substr(s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Secure with SameSite=None only on a secure request, since browsers reject SameSite=None without
// Secure; plain requests get Lax. No max age is set, so the cookie lasts for the session.
http::Cookie tokenCookie(const http::Request& client, const std::string& name) {
  bool secure = core::isSecureRequest(client);
  http::Cookie c;
  c.name = name;
  c.path.assign(1, '/');
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = secure ? http::SameSite::None : http::SameSite::Lax;
  return c;
}

}  // namespace

std::string jsonStringAtPath(const Json& value, std::string_view rawPath) {
  std::string path = trimSpace(rawPath);
  std::string_view p = path;
  if (hasPrefix(p, "$.")) p.remove_prefix(2);
  if (hasPrefix(p, "$")) p.remove_prefix(1);
  // Only a blank path, "$" or "$." ends up empty here, and each of them yields "" rather than the
  // whole document.
  if (p.empty()) return {};
  const Json* cur = &value;
  // Splitting "data..token" or "data." gives an empty segment, which the check below refuses.
  for (const std::string& raw : split(p, ".")) {
    std::string seg = trimSpace(raw);
    if (seg.empty()) return {};
    long long index = 0;
    // A segment that parses as an index only ever indexes an array. On an object it fails instead
    // of falling back to a member lookup, so "3" never finds a member named "3".
    if (parseIndex(seg, index)) {
      if (!cur->is_array() || index < 0 || static_cast<unsigned long long>(index) >= cur->size()) return {};
      cur = &(*cur)[static_cast<size_t>(index)];
      continue;
    }
    if (!cur->is_object()) return {};
    auto it = cur->find(seg);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  if (!cur->is_string()) return {};
  return trimSpace(cur->get_ref<const std::string&>());
}

std::string authTokenLogoutPath(std::string_view tokenPath) {
  // rfind picks the last "/login": "/a/login/b/login/c" is cut to "/a/login/b". Trimming trailing
  // slashes turns "/api//login" into "/api/logout", and anything after "/login" is dropped.
  size_t at = tokenPath.rfind("/login");
  if (at == std::string_view::npos) return {};
  return trimRight(tokenPath.substr(0, at), "/") + "/logout";
}

std::vector<std::string> tokenHeaderNames(const Backend& b) {
  std::vector<std::string> names = normalizedHeaderNames(b.AuthTokenHeaders);
  // Normalisation can drop blank or repeated names; only when nothing survives do the two defaults
  // apply.
  if (names.empty()) names = {"Authorization", "X-Auth-Token"};
  return names;
}

std::string tokenJSONPath(const Backend& b) {
  std::string p = trimSpace(b.AuthTokenJSONPath);
  return p.empty() ? std::string(kDefaultTokenJSONPath) : p;
}

std::string tokenLogoutPath(const Backend& b) {
  std::string p = trimSpace(b.AuthLogoutPath);
  return p.empty() ? authTokenLogoutPath(trimSpace(b.AuthTokenPath)) : p;
}

void setProxyAuthCookie(http::ResponseWriter& w, const http::Request& client, const std::string& name,
                        std::string_view token) {
  http::Cookie c = tokenCookie(client, name);
  // Disallowed bytes are skipped one at a time, so "Bearer a,b\"c;d\\e" keeps "Bearer a,bcde".
  for (unsigned char ch : token)
    if (http::validCookieValueByte(ch)) c.value.push_back(static_cast<char>(ch));
  http::setCookie(w, c);
}

void expireProxyAuthCookie(http::ResponseWriter& w, const http::Request& client, const std::string& name) {
  http::Cookie c = tokenCookie(client, name);
  // A negative maxAge is written as Max-Age=0, so the browser drops the cookie at once.
  c.maxAge = -1;
  http::setCookie(w, c);
}

}  // namespace vorna::proxy::addons
