/*
 * Default LoginAddons: the Basic-login pages answer a plain 404, the director and response hooks
 * do nothing and onResponse succeeds, and clearProxyAuthCookie adds an expiring token-login cookie
 * for one backend.
 */
#include "proxy/addons.h"

#include "core/reply.h"
#include "core/request_info.h"
#include "http/cookie.h"

namespace vorna::proxy {

void LoginAddons::handleBasicAuth(core::Host&, http::ResponseWriter& w, http::Request&) { core::plainNotFound(w); }

void LoginAddons::prepare(core::Host&, const Backend&, const http::Request&, LoginState&) {}

void LoginAddons::takeLoginCookies(core::Host&, http::ProxyRequest&, const Backend&, LoginState&) {}

void LoginAddons::restoreBridge(core::Host&, http::ProxyRequest&, const Backend&, const LoginState&) {}

void LoginAddons::applyLoginHeaders(core::Host&, http::ProxyRequest&, const Backend&, const LoginState&) {}

Status LoginAddons::onResponse(core::Host&, http::ResponseWriter&, const http::Request&, http::ProxyResponse&,
                               const Backend&, const LoginState&) {
  return {};
}

void LoginAddons::clearProxyAuthCookie(core::Host& s, http::ResponseWriter& w, const http::Request& r,
                                       const Backend& b) {
  bool secure = core::isSecureRequest(r);
  http::Cookie c;
  // The name comes from the host's cookie naming for the backend's AuthTokenCookie and ID.
  c.name = s.cookies().tokenLogin(b.AuthTokenCookie, b.ID);
  c.path.assign(1, '/');
  // A maxAge of -1 is what makes this the expiring cookie.
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = secure;
  // Browsers refuse SameSite=None without Secure, so plain-HTTP requests get Lax instead.
  c.sameSite = secure ? http::SameSite::None : http::SameSite::Lax;
  http::setCookie(w, c);
}

}  // namespace vorna::proxy
