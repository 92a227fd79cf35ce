// The names of every cookie Vorna sets, in one table. Each carries the
// instance cookie namespace ("vorna_i_p<port>__") in front, so instances on
// different ports of one host keep their cookies apart; the plain legacy
// names of the admin session are still read. Backends with a cookie
// namespace get their browser cookies as "po_<id>__" + name instead.
//
//   proxy_admin_session_https / _http   admin session (set); _v2 and the bare
//                                       name are read for older browsers
//   proxy_backend                       route cookie of the entry switch
//   proxy_remote_session                takeover session of the remote link
//   proxy_basic_<backend id>            Basic-login session of a backend
//   proxy_auth_<backend id>             token-login cookie (or auth_token_cookie)
//   share_auth_<share token>            unlocked password-protected share
//
// Plain value; thread-safe to read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::core {

// Every instance namespace begins so ("vorna_i_p" + port token + "__").
inline constexpr std::string_view kCookieNamespacePrefix = "vorna_i_";
inline constexpr std::string_view kAdminSessionHTTPS = "proxy_admin_session_https";
inline constexpr std::string_view kAdminSessionHTTP = "proxy_admin_session_http";
inline constexpr std::string_view kAdminSessionV2 = "proxy_admin_session_v2";
inline constexpr std::string_view kAdminSessionLegacy = "proxy_admin_session";
inline constexpr std::string_view kRouteCookie = "proxy_backend";
inline constexpr std::string_view kRemoteSessionCookie = "proxy_remote_session";
inline constexpr std::string_view kBasicLoginCookiePrefix = "proxy_basic_";
inline constexpr std::string_view kTokenLoginCookiePrefix = "proxy_auth_";
inline constexpr std::string_view kShareUnlockCookiePrefix = "share_auth_";
inline constexpr std::string_view kBackendCookiePrefix = "po_";

class CookieNames {
 public:
  CookieNames() : CookieNames(std::string()) {}
  explicit CookieNames(std::string ns);

  // The namespace ("" until the listener is known).
  const std::string& ns() const { return ns_; }
  // namespace + base.
  std::string name(std::string_view base) const;

  // The admin session cookie a login sets.
  std::string adminSession(bool secure) const;
  // Every admin session name that is read, in order: the namespaced names
  // first, then the plain ones. Read on every request: built once.
  const std::vector<std::string>& adminSessionCandidates(bool secure) const {
    return secure ? candidatesSecure_ : candidatesPlain_;
  }
  // Every admin session name that a logout expires (all four, namespaced).
  std::vector<std::string> adminSessionAll() const;
  // Read on every proxied request: built once.
  const std::string& route() const { return route_; }
  const std::string& remoteSession() const { return remoteSession_; }
  std::string basicLogin(std::string_view backendID) const;
  // The token-login cookie: the configured name (trimmed) or
  // "proxy_auth_<id>", namespaced.
  std::string tokenLogin(std::string_view configured, std::string_view backendID) const;
  std::string shareUnlock(std::string_view shareToken) const;
  // "po_<id>__": the browser-side prefix of a namespaced backend's cookies.
  static std::string backendPrefix(std::string_view backendID);

  // True for a name in Vorna's own namespaces: the instance namespace, the
  // plain names above, and every backend's "po_" prefix.
  bool isOwn(std::string_view cookieName) const;

 private:
  std::string ns_;
  std::string route_;
  std::string remoteSession_;
  std::vector<std::string> candidatesSecure_;
  std::vector<std::string> candidatesPlain_;
};

}  // namespace vorna::core
