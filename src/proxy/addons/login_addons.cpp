/*
 * Implements the login add-ons that the backend proxy calls at fixed points of each request.
 * prepare fills a LoginState from the backend's settings and the client request. takeLoginCookies
 * moves the proxy's own login cookies out of the outgoing request into that state. restoreBridge
 * and applyLoginHeaders then set the auth headers sent upstream, and onResponse acts on the
 * backend's answer. Basic login looks up credentials in the shared session store inside basic_.
 * Token login keeps the backend's token in a browser cookie and copies it into the configured
 * headers on each request.
 */
#include "proxy/addons/login_addons.h"


#include "base/strings.h"
#include "http/cookie.h"
#include "proxy/addons/token_login.h"
#include "proxy/admin/detect.h"
#include "proxy/backend_proxy.h"
#include "proxy/paths.h"
#include "proxy/rewrite.h"

namespace vorna::proxy::addons {
namespace {

// A login answer carrying a token is small; a larger one passes to the
// browser untouched and no token is taken from it.
constexpr size_t kTokenLoginBodyLimit = 1 << 20;

// Only the first cookie of that name counts. The result is empty when there is none.
std::string firstCookie(const http::Header& h, const std::string& name) {
  auto cookies = http::readCookies(h, name);
  return cookies.empty() ? std::string() : cookies.front().value;
}

}  // namespace

BackendLoginAddons::BackendLoginAddons(std::shared_ptr<BasicAuthSessionStore> sessions,
                                       BasicLogin::ValidateFn validate, NonceFn nonce)
    : basic_(std::move(sessions), std::move(validate)), nonce_(std::move(nonce)) {}

void BackendLoginAddons::handleBasicAuth(core::Host& s, http::ResponseWriter& w, http::Request& r) {
  basic_.handleBasicAuth(s, w, r);
}

void BackendLoginAddons::prepare(core::Host& s, const Backend& b, const http::Request& client,
                                 LoginState& st) {
  // The bridge is used only when the backend enables it and the client asks for an HTML page. API
  // calls from a page are left alone.
  st.bridgeOn = proxyAuthorizationBridgeEnabled(b) && proxyRequestWantsHTML(client);
  // The path is trimmed, so " /api/auth/login " works. An empty path turns token login off and
  // leaves the other token fields unset.
  st.tokenPath = trimSpace(b.AuthTokenPath);
  st.tokenOn = !st.tokenPath.empty();
  if (!st.tokenOn) return;
  st.tokenCookieName = s.cookies().tokenLogin(b.AuthTokenCookie, b.ID);
  st.tokenJSONPath = tokenJSONPath(b);
  st.tokenHeaders = tokenHeaderNames(b);
  st.logoutPath = tokenLogoutPath(b);
}

void BackendLoginAddons::takeLoginCookies(core::Host& s, http::ProxyRequest& out, const Backend& b,
                                          LoginState& st) {
  if (b.BasicAuth) {
    const std::string name = basicAuthCookieName(s, b);
    // The cookie is removed from the upstream request even when no session is found, so the
    // backend never sees it. The lookup is keyed by b.ID, so a session made for another backend
    // yields nothing.
    std::string id = firstCookie(out.header, name);
    if (!id.empty()) st.basicHeader = basic_.sessions().Get(id, b.ID);
    removeRequestCookie(out.header, name);
  }
  if (st.tokenOn) {
    st.tokenValue = firstCookie(out.header, st.tokenCookieName);
    removeRequestCookie(out.header, st.tokenCookieName);
  }
}

void BackendLoginAddons::restoreBridge(core::Host&, http::ProxyRequest& out, const Backend& b,
                                       const LoginState&) {
  restoreProxyAuthorizationBridge(out.header, b);
}

void BackendLoginAddons::applyLoginHeaders(core::Host&, http::ProxyRequest& out, const Backend& b,
                                           const LoginState& st) {
  // Client-sent Authorization, X-Auth-Token and the configured headers are all deleted first, so
  // only a token from the proxy's cookie reaches the backend.
  if (st.tokenOn) {
    out.header.del("Authorization");
    out.header.del("X-Auth-Token");
    for (const auto& h : st.tokenHeaders) out.header.del(h);
    if (!st.tokenValue.empty())
      for (const auto& h : st.tokenHeaders) out.header.set(h, st.tokenValue);
  }
  // Basic runs after token login, so when both are on, Authorization carries the Basic header
  // while the other token headers keep the token.
  if (b.BasicAuth) {
    out.header.del("Authorization");
    if (!st.basicHeader.empty()) out.header.set("Authorization", st.basicHeader);
  }
  // The login answer must arrive uncompressed for its JSON to be read, and the bridge needs plain
  // HTML to inject into.
  if (st.tokenOn && matchesBackendConfiguredPath(out.url.path, b.BasePath, st.tokenPath))
    out.header.set("Accept-Encoding", "identity");
  if (st.bridgeOn) out.header.set("Accept-Encoding", "identity");
}

Status BackendLoginAddons::onResponse(core::Host& /*s*/, http::ResponseWriter& w, const http::Request& client,
                                      http::ProxyResponse& resp, const Backend& b, const LoginState& st) {
  if (st.bridgeOn) {
    // A failed bridge injection aborts the response hook with its status.
    if (auto r = injectProxyAuthorizationBridge(resp, client.method, nonce_); !r) return r;
  }
  // Basic-login backends stop here, so no token is ever captured for them. Only a 401 with a Basic
  // challenge is replaced by the login page, which returns the user to the client's request URI
  // afterwards.
  if (b.BasicAuth) {
    if (resp.status == 401 && admin::responseUsesBasicAuth(resp.header))
      return basic_.replaceWithBasicAuthLogin(resp, client.url.requestURI(), b);
    return {};
  }
  if (!st.tokenOn) return {};
  // The path actually sent upstream is preferred; otherwise it is derived from the base path and
  // the client path.
  const std::string upstreamPath =
      resp.outRequest ? resp.outRequest->url.path : backendUpstreamPath(b.BasePath, client.url.path);
  // Logout is checked before login, so a path configured as both expires the cookie. Only a 2xx or
  // 3xx answer counts as a logout.
  if (!st.logoutPath.empty() && matchesBackendConfiguredPath(upstreamPath, b.BasePath, st.logoutPath)) {
    if (resp.status >= 200 && resp.status <= 399) {
      expireProxyAuthCookie(w, client, st.tokenCookieName);
      return {};
    }
  }
  if (matchesBackendConfiguredPath(upstreamPath, b.BasePath, st.tokenPath) && resp.status >= 200 &&
      resp.status <= 299) {
    // A body over the limit, invalid JSON or an empty string at the JSON path leaves the answer as
    // it is, with no cookie set.
    auto body = resp.bufferBody(kTokenLoginBodyLimit);
    if (!body) return {};
    auto json = parseJSON(*body);
    if (!json) return {};
    std::string token = jsonStringAtPath(*json, st.tokenJSONPath);
    if (!token.empty()) setProxyAuthCookie(w, client, st.tokenCookieName, token);
  }
  return {};
}

void BackendLoginAddons::clearProxyAuthCookie(core::Host& s, http::ResponseWriter& w, const http::Request& r,
                                              const Backend& b) {
  expireProxyAuthCookie(w, r, s.cookies().tokenLogin(b.AuthTokenCookie, b.ID));
}

std::shared_ptr<BackendLoginAddons> installLoginAddons(core::Host& host, BackendProxy& proxy) {
  // The session store uses the host's monotonic clock, and the host sweeps it hourly.
  auto sessions = std::make_shared<BasicAuthSessionStore>(host.options().monoNow);
  host.sweepHourly(sessions);
  auto addons = std::make_shared<BackendLoginAddons>(std::move(sessions));
  proxy.setAddons(addons);
  // The bridge script route is open, so pages can load it without a proxy session.
  host.route("/@vorna/auth-bridge.js", handleProxyAuthBridgeScript, core::RouteOptions{core::RouteAccess::kOpen});
  return addons;
}

}  // namespace vorna::proxy::addons
