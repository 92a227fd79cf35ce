/*
 * Builds every cookie name from a fixed base name with the instance namespace in front. The
 * constructor computes the route and remote-session names and both admin-session candidate lists
 * once, so the accessors read on each request just return stored values. `isOwn()` recognises the
 * namespace, the plain names and the per-backend prefixes.
 */
#include "core/cookie_names.h"

#include "base/strings.h"

namespace vorna::core {

std::string CookieNames::name(std::string_view base) const { return ns_ + std::string(base); }

std::string CookieNames::adminSession(bool secure) const {
  return name(secure ? kAdminSessionHTTPS : kAdminSessionHTTP);
}

namespace {

// The secure list reads https, v2, http and the bare legacy name; the plain list leaves out https.
// With namespace "N_", the secure list has eight names: "N_proxy_admin_session_https" through
// "N_proxy_admin_session", then the same four without "N_". An empty namespace returns only the
// plain names, so there are no duplicates.
std::vector<std::string> sessionCandidates(const std::string& ns, bool secure) {
  std::vector<std::string> base;
  if (secure) base = {std::string(kAdminSessionHTTPS), std::string(kAdminSessionV2), std::string(kAdminSessionHTTP),
                      std::string(kAdminSessionLegacy)};
  else base = {std::string(kAdminSessionHTTP), std::string(kAdminSessionV2), std::string(kAdminSessionLegacy)};
  if (ns.empty()) return base;
  std::vector<std::string> out;
  for (auto& n : base) out.push_back(ns + n);
  for (auto& n : base) out.push_back(n);
  return out;
}

}  // namespace

// `ns_` is declared first and so is set before `route_` and the others, which call `name()` and
// read it.
CookieNames::CookieNames(std::string ns)
    : ns_(std::move(ns)),
      route_(name(kRouteCookie)),
      remoteSession_(name(kRemoteSessionCookie)),
      candidatesSecure_(sessionCandidates(ns_, true)),
      candidatesPlain_(sessionCandidates(ns_, false)) {}

std::vector<std::string> CookieNames::adminSessionAll() const {
  return {name(kAdminSessionHTTPS), name(kAdminSessionHTTP), name(kAdminSessionV2), name(kAdminSessionLegacy)};
}

std::string CookieNames::basicLogin(std::string_view backendID) const {
  return name(std::string(kBasicLoginCookiePrefix) + std::string(backendID));
}

// A blank or whitespace-only configured name falls back to "proxy_auth_" + id. Either way the
// result is namespaced.
std::string CookieNames::tokenLogin(std::string_view configured, std::string_view backendID) const {
  std::string n = trimSpace(configured);
  if (n.empty()) n = std::string(kTokenLoginCookiePrefix) + std::string(backendID);
  return name(n);
}

std::string CookieNames::shareUnlock(std::string_view shareToken) const {
  return name(std::string(kShareUnlockCookiePrefix) + std::string(shareToken));
}

// Static and not namespaced: the prefix depends only on the backend id.
std::string CookieNames::backendPrefix(std::string_view backendID) {
  return std::string(kBackendCookiePrefix) + std::string(backendID) + "__";
}

// The namespace prefix is checked only when it is non-empty, since every name starts with "".
bool CookieNames::isOwn(std::string_view n) const {
  if (!ns_.empty() && hasPrefix(n, ns_)) return true;
  for (std::string_view exact : {kAdminSessionHTTPS, kAdminSessionHTTP, kAdminSessionV2, kAdminSessionLegacy,
                                 kRouteCookie, kRemoteSessionCookie})
    if (n == exact) return true;
  for (std::string_view prefix : {kBasicLoginCookiePrefix, kTokenLoginCookiePrefix, kShareUnlockCookiePrefix})
    if (hasPrefix(n, prefix)) return true;
  // The "__" may appear anywhere after "po_": "po_7__sid" counts as own, "po_7" does not.
  return hasPrefix(n, kBackendCookiePrefix) && n.find("__") != std::string_view::npos;
}

}  // namespace vorna::core
