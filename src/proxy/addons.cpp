#include "proxy/addons.h"

#include "core/reply.h"
#include "http/cookie.h"

namespace vorna::proxy {

void LoginAddons::handleBasicAuth(core::Server&, http::ResponseWriter& w, http::Request&) { core::plainNotFound(w); }

void LoginAddons::prepare(core::Server&, const core::Backend&, const http::Request&, LoginState&) {}

void LoginAddons::takeLoginCookies(core::Server&, http::ProxyRequest&, const core::Backend&, LoginState&) {}

void LoginAddons::restoreBridge(core::Server&, http::ProxyRequest&, const core::Backend&, const LoginState&) {}

void LoginAddons::applyLoginHeaders(core::Server&, http::ProxyRequest&, const core::Backend&, const LoginState&) {}

Status LoginAddons::onResponse(core::Server&, http::ResponseWriter&, const http::Request&, http::ProxyResponse&,
                               const core::Backend&, const LoginState&) {
  return {};
}

void LoginAddons::clearProxyAuthCookie(core::Server& s, http::ResponseWriter& w, const http::Request& r,
                                       const core::Backend& b) {
  bool secure = core::isSecureRequest(r);
  http::Cookie c;
  c.name = s.proxyAuthCookieName(b);
  c.path.assign(1, '/');
  c.maxAge = -1;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = secure ? http::SameSite::None : http::SameSite::Lax;
  http::setCookie(w, c);
}

}  // namespace vorna::proxy
