/*
 * Keeps an administrator's credentials out of traffic proxied to an application on the same
 * origin, and confines the application's cookies to its own path. Requests lose Vorna's cookies, a
 * query token that matches the caller's session and a bearer token the session store accepts.
 * Responses have each Set-Cookie line parsed and rewritten on its own. All functions work only on
 * the headers and URL they are given.
 */
#include "vra/app_credentials.h"

#include "base/strings.h"
#include "core/cookie_names.h"
#include "core/identity.h"
#include "http/cookie.h"

namespace vorna::vra {
namespace {

bool secureRequest(const http::Request& in) {
  // Otherwise only the first X-Forwarded-Proto entry counts: "https, http" is secure and "http,
  // https" is not.
  if (in.tls) return true;
  std::string proto = in.header.get("X-Forwarded-Proto");
  auto comma = proto.find(',');
  return equalFold(trimSpace(comma == std::string::npos ? proto : proto.substr(0, comma)), "https");
}

}  // namespace

bool isVornaCookieName(std::string_view name) {
  for (auto exact : {core::kAdminSessionLegacy, core::kAdminSessionV2, core::kAdminSessionHTTP,
                     core::kAdminSessionHTTPS, core::kRouteCookie, core::kRemoteSessionCookie})
    if (name == exact) return true;
  for (auto prefix : {core::kTokenLoginCookiePrefix, core::kBasicLoginCookiePrefix, core::kBackendCookiePrefix,
                      core::kCookieNamespacePrefix, core::kShareUnlockCookiePrefix})
    if (hasPrefix(name, prefix)) return true;
  return false;
}

void stripFnosAppRequestCookies(http::Header& out) {
  if (!out.has("Cookie")) return;
  // All Cookie headers are merged into one filtered value. The header is set again only when
  // something is left.
  std::string kept = http::joinCookies(out, [](std::string_view name) { return !isVornaCookieName(name); });
  out.del("Cookie");
  if (!kept.empty()) out.set("Cookie", std::move(kept));
}

void stripFnosAppSessionQueryToken(http::URL& url, std::string_view token) {
  std::string t = trimSpace(token);
  if (t.empty()) return;
  http::Values q = url.query();
  // Only the first token parameter is compared, but del removes every one. The remaining query is
  // re-encoded, and the order of its parameters may change.
  if (!q.has("token") || q.get("token") != t) return;
  q.del("token");
  url.rawQuery = q.encode();
}

void stripFnosAppSessionBearer(http::Header& out, const std::function<bool(const std::string&)>& sessionAccepts) {
  for (const auto& v : out.values("Authorization")) {
    std::string t = core::bearerToken(v);
    // The first accepted bearer token removes every Authorization header.
    if (!t.empty() && sessionAccepts && sessionAccepts(t)) {
      out.del("Authorization");
      return;
    }
  }
}

void rewriteFnosScopedCookies(http::Header& resp, const http::Request& in, std::string_view path) {
  if (trimSpace(path).empty() || !resp.has("Set-Cookie")) return;
  bool secure = secureRequest(in);
  std::vector<std::string> lines = resp.values("Set-Cookie");
  for (auto& line : lines) {
    http::Header one;
    one.add("Set-Cookie", line);
    auto parsed = http::readSetCookies(one);
    // A line that does not parse is kept verbatim. So is one whose rewrite serializes to an empty
    // string.
    if (parsed.empty()) continue;
    http::Cookie c = parsed.front();
    c.domain.clear();
    c.path = std::string(path);
    c.secure = secure;
    // A SameSite=None cookie needs Secure, so on plain HTTP it is lowered to Lax.
    if (!secure && c.sameSite == http::SameSite::None) c.sameSite = http::SameSite::Lax;
    if (std::string s = c.toString(); !s.empty()) line = std::move(s);
  }
  resp.del("Set-Cookie");
  for (auto& line : lines) resp.add("Set-Cookie", std::move(line));
}

}  // namespace vorna::vra
